#!/usr/bin/env bash
# Builds the app-side launcher library (launcher/) with the JDK alone:
#
#   scripts/build-launcher.sh [OUTDIR]      (default: dist/android)
#
# writes OUTDIR/shelfd-launcher.jar, with shelfd-launcher-sources.jar and
# shelfd-launcher-javadoc.jar beside it. The classes are Java 8 bytecode
# built against the Java 8 API (--release 8), which is what an Android app's
# build takes in; warnings are errors, in the code and in its Javadoc.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=${1:-$SHELFD_ROOT/dist/android}
src=$SHELFD_ROOT/launcher/src/main/java
"$SHELFD_ROOT/scripts/install-deps.sh" java

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/classes" "$work/doc"
mapfile -t sources < <(find "$src" -name '*.java' | sort)

javac --release 8 -Xlint:all -Werror -encoding UTF-8 -d "$work/classes" "${sources[@]}"
javadoc --release 8 -Xdoclint:all -Werror -quiet -encoding UTF-8 -d "$work/doc" \
    -sourcepath "$src" dev.shelfd.launcher >"$work/javadoc.log" 2>&1 || { cat "$work/javadoc.log" >&2; exit 1; }

jar --create --file "$out/shelfd-launcher.jar" -C "$work/classes" .
jar --create --file "$out/shelfd-launcher-sources.jar" -C "$src" .
jar --create --file "$out/shelfd-launcher-javadoc.jar" -C "$work/doc" .
echo "build-launcher: $out/shelfd-launcher.jar (and -sources.jar, -javadoc.jar)"
