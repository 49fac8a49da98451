#!/usr/bin/env bash
# Packs what an Android app ships into one Android library archive:
#
#   scripts/build-aar.sh [OUTDIR [BINARIES]]    (default: dist/android, and
#                                                 BINARIES the same folder)
#
# BINARIES holds <abi>/libshelfd.so for arm64-v8a, armeabi-v7a and x86_64
# (scripts/build-android.sh). Writes, beside the launcher's jars
# (scripts/build-launcher.sh):
#
#   OUTDIR/shelfd.aar     classes.jar (the launcher library), the binaries as
#                         jni/<abi>/libshelfd.so (the same bytes), an
#                         AndroidManifest.xml (package dev.shelfd.launcher,
#                         minSdkVersion 24) and an empty R.txt
#   OUTDIR/maven/         a local Maven repository holding it:
#                         dev/shelfd/shelfd-android/VERSION/shelfd-android-VERSION.{aar,pom}
#
# An app takes it with implementation("dev.shelfd:shelfd-android:VERSION")
# and maven { url = uri(".../maven") } among its repositories. No Android
# build system runs here: the archive's layout is checked by the launcher's
# tests (AarTest), not consumed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=${1:-$SHELFD_ROOT/dist/android}
binaries=${2:-$out}
abis=(arm64-v8a armeabi-v7a x86_64)
version=$(sed -n 's/^project(shelfd VERSION \([0-9.]*\).*/\1/p' "$SHELFD_ROOT/CMakeLists.txt")
[ -n "$version" ] || { echo "build-aar: no version in CMakeLists.txt" >&2; exit 1; }

for abi in "${abis[@]}"; do
    [ -f "$binaries/$abi/libshelfd.so" ] || {
        echo "build-aar: no $binaries/$abi/libshelfd.so (scripts/build-android.sh builds it)" >&2
        exit 1
    }
done
mkdir -p "$out"
"$SHELFD_ROOT/scripts/build-launcher.sh" "$out" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$out/shelfd-launcher.jar" "$work/classes.jar"
for abi in "${abis[@]}"; do
    mkdir -p "$work/jni/$abi"
    cp "$binaries/$abi/libshelfd.so" "$work/jni/$abi/libshelfd.so"
done
cat >"$work/AndroidManifest.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="dev.shelfd.launcher">

    <uses-sdk android:minSdkVersion="24" />

</manifest>
EOF
: >"$work/R.txt"
rm -f "$out/shelfd.aar"
(cd "$work" && jar --create --no-manifest --file "$out/shelfd.aar" \
    AndroidManifest.xml R.txt classes.jar jni)

repo=$out/maven/dev/shelfd/shelfd-android/$version
mkdir -p "$repo"
cp "$out/shelfd.aar" "$repo/shelfd-android-$version.aar"
cat >"$repo/shelfd-android-$version.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>dev.shelfd</groupId>
  <artifactId>shelfd-android</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>shelfd for Android</name>
  <description>The shelfd server as a native library for each Android ABI, and its launcher library.</description>
</project>
EOF
echo "build-aar: $out/shelfd.aar (and the Maven repository $out/maven, version $version)"
