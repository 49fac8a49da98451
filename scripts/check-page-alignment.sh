#!/usr/bin/env bash
# Checks the LOAD segments of shelfd binaries: a 64-bit binary must have
# every LOAD segment aligned to at least 16 KB (p_align >= 16384, and offset
# and address alike modulo it), so that it runs on Android devices with 16 KB
# memory pages; a 32-bit one at least to 4 KB.
# Each argument is a binary (any name: libshelfd.so as an app ships it) or a
# folder, searched at any depth for shelfd-* and libshelfd.so (dist/ holds
# shelfd-<abi> and android/<abi>/libshelfd.so; the launcher's
# android/shelfd-launcher*.jar beside them, and the Android library's
# shelfd*.aar and .pom of android/maven/, are no binaries). Without
# arguments: dist/.
# Prints each binary's alignment; exits non-zero when one falls short, an
# argument does not exist, or a folder holds no binary.
#
#   scripts/check-page-alignment.sh [FILE|DIR]...
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
(($# > 0)) || set -- "$root/dist"
status=0
binaries=()
for arg in "$@"; do
    if [[ -d $arg ]]; then
        mapfile -t found < <(find "$arg" -type f \( -name 'shelfd-*' ! -name '*.jar' ! -name '*.aar' ! -name '*.pom' -o -name 'libshelfd.so' \) | sort)
        if ((${#found[@]} == 0)); then
            echo "check-page-alignment: no shelfd-* or libshelfd.so in $arg" >&2
            status=1
        fi
        binaries+=("${found[@]}")
    elif [[ -f $arg ]]; then
        binaries+=("$arg")
    else
        echo "check-page-alignment: $arg: no such file or folder" >&2
        status=1
    fi
done
for bin in "${binaries[@]}"; do
    name=${bin#"$root/"}
    class=$(readelf -hW "$bin" 2>/dev/null | sed -n 's/^ *Class: *//p')
    case $class in
        ELF64) need=16384 ;;
        ELF32) need=4096 ;;
        *) echo "$name: not an ELF file"; status=1; continue ;;
    esac
    # Program header lines: LOAD offset vaddr paddr filesz memsz flags... align
    mapfile -t loads < <(readelf -lW "$bin" | awk '$1 == "LOAD" { print $2, $3, $NF }')
    smallest=
    fault=
    for load in "${loads[@]}"; do
        read -r offset vaddr align <<<"$load"
        ((align < need)) && fault="an alignment of $((align))"
        ((offset % align != vaddr % align)) && fault="offset $offset and address $vaddr differ modulo $align"
        if [[ -z $smallest ]] || ((align < smallest)); then smallest=$((align)); fi
    done
    if [[ -z $smallest ]]; then
        echo "$name: no LOAD segment"
        status=1
    elif [[ -n $fault ]]; then
        echo "$name: $class, ${#loads[@]} LOAD segments: FAIL, $fault (needs $need)"
        status=1
    else
        echo "$name: $class, ${#loads[@]} LOAD segments aligned to $smallest bytes (needs $need): ok"
    fi
done
exit $status
