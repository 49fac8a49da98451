#!/usr/bin/env bash
# Checks the LOAD segments of the shelfd binaries in DIR (default: dist/:
# its shelfd-* and */libshelfd.so), or of the binaries named: a 64-bit binary
# must have every LOAD segment aligned to at least 16 KB (p_align >= 16384,
# and offset and address alike modulo it), so that it runs on Android
# devices with 16 KB memory pages; a 32-bit one at least to 4 KB.
# Prints each binary's alignment; exits non-zero when one falls short.
#
#   scripts/check-page-alignment.sh [DIR | BINARY...]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
status=0
shopt -s nullglob
if (($# == 0)) || [[ -d $1 ]]; then
    dir=${1:-"$root/dist"}
    binaries=("$dir"/shelfd-* "$dir"/*/libshelfd.so)
    if ((${#binaries[@]} == 0)); then
        echo "check-page-alignment: no shelfd-* or */libshelfd.so binaries in $dir" >&2
        exit 1
    fi
else
    binaries=("$@")
fi
# name BINARY: shelfd-x86_64, or arm64-v8a/libshelfd.so
name() {
    case $(basename "$1") in
        shelfd-*) basename "$1" ;;
        *) echo "$(basename "$(dirname "$1")")/$(basename "$1")" ;;
    esac
}
for bin in "${binaries[@]}"; do
    class=$(readelf -hW "$bin" | sed -n 's/^ *Class: *//p')
    case $class in
        ELF64) need=16384 ;;
        ELF32) need=4096 ;;
        *) echo "$(name "$bin"): not an ELF file"; status=1; continue ;;
    esac
    # Program header lines: LOAD offset vaddr paddr filesz memsz flags... align
    mapfile -t loads < <(readelf -lW "$bin" | awk '$1 == "LOAD" { print $2, $3, $NF }')
    smallest=
    fault=
    for load in "${loads[@]}"; do
        read -r offset vaddr align <<<"$load"
        ((align < need)) && fault="an alignment of $align"
        ((offset % align != vaddr % align)) && fault="offset $offset and address $vaddr differ modulo $align"
        if [[ -z $smallest ]] || ((align < smallest)); then smallest=$((align)); fi
    done
    if [[ -z $smallest ]]; then
        echo "$(name "$bin"): no LOAD segment"
        status=1
    elif [[ -n $fault ]]; then
        echo "$(name "$bin"): $class, ${#loads[@]} LOAD segments: FAIL, $fault (needs $need)"
        status=1
    else
        echo "$(name "$bin"): $class, ${#loads[@]} LOAD segments aligned to $smallest bytes (needs $need): ok"
    fi
done
exit $status
