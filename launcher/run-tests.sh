#!/usr/bin/env bash
# Builds the launcher library and runs its JUnit tests against the real
# binaries; ctest runs it as launcher_tests.
#
#   launcher/run-tests.sh WORK_DIR HOST_BINARY [ANDROID_X86_64_BINARY]
#
# The Android binary's tests are skipped, with the reason, when it is not
# there; so is the check of the Android library archive (scripts/build-aar.sh,
# built here from the binaries beside ANDROID_X86_64_BINARY) when the three
# ABIs' binaries are not all there. Without a JDK or JUnit's console launcher the whole suite is skipped
# (exit 77) with the reason; scripts/install-deps.sh java installs both.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(dirname "$here")
work=$1
host=$2
android=${3:-}
junit=/usr/share/java/junit-platform-console-standalone.jar

for tool in java javac jar javadoc; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/install-deps.sh java)"; exit 77; }
done
[ -f "$junit" ] || { echo "skipped: no $junit (scripts/install-deps.sh java)"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
"$root/scripts/build-launcher.sh" "$work/dist" >/dev/null
library=$work/dist/shelfd-launcher.jar

# The Android library archive, from the Android binaries beside the x86_64
# one when all three are there (AarTest is skipped, with the reason, when not).
aar=
if [ -n "$android" ]; then
    dist=$(dirname "$(dirname "$android")")
    if [ -f "$dist/arm64-v8a/libshelfd.so" ] && [ -f "$dist/armeabi-v7a/libshelfd.so" ] && [ -f "$android" ]; then
        "$root/scripts/build-aar.sh" "$work/aar" "$dist" >/dev/null
        aar=$work/aar/shelfd.aar
    fi
fi

# The Android guide's example is app code: held to the library's Java 8 API.
mapfile -t example < <(find "$here/src/example" -name '*.java' | sort)
javac --release 8 -Xlint:all -Werror -encoding UTF-8 -d "$work/example" -cp "$library" "${example[@]}"
# The tests run on the JDK at hand and may use its whole API.
mapfile -t tests < <(find "$here/src/test" -name '*.java' | sort)
javac -Xlint:all -Xlint:-try -Werror -encoding UTF-8 -d "$work/test" -cp "$junit:$library:$work/example" "${tests[@]}"

# A bad setting in the environment: a server that inherited it would refuse
# to start, so every test also shows that only the launcher's settings reach it.
export SHELFD_TIMEOUT_SECONDS="not a number"
exec java -Dshelfd.binary="$host" -Dshelfd.androidBinary="$android" -Dshelfd.root="$root" \
    -Dshelfd.libraryJar="$library" -Dshelfd.aar="$aar" \
    -jar "$junit" --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
    --class-path "$library:$work/example:$work/test" --scan-class-path "$work/test"
