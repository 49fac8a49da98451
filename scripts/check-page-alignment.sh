#!/usr/bin/env bash
# Checks the LOAD segments of the shelfd binaries in DIR (default: dist/):
# a 64-bit binary must have every LOAD segment aligned to at least 16 KB
# (p_align >= 16384, and offset and address alike modulo it), so that it runs
# on Android devices with 16 KB memory pages; a 32-bit one at least to 4 KB.
# Prints each binary's alignment; exits non-zero when one falls short.
#
#   scripts/check-page-alignment.sh [DIR]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
dir=${1:-"$root/dist"}
status=0
shopt -s nullglob
binaries=("$dir"/shelfd-*)
if ((${#binaries[@]} == 0)); then
    echo "check-page-alignment: no shelfd-* binaries in $dir" >&2
    exit 1
fi
for bin in "${binaries[@]}"; do
    class=$(readelf -hW "$bin" | sed -n 's/^ *Class: *//p')
    case $class in
        ELF64) need=16384 ;;
        ELF32) need=4096 ;;
        *) echo "$(basename "$bin"): not an ELF file"; status=1; continue ;;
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
        echo "$(basename "$bin"): no LOAD segment"
        status=1
    elif [[ -n $fault ]]; then
        echo "$(basename "$bin"): $class, ${#loads[@]} LOAD segments: FAIL, $fault (needs $need)"
        status=1
    else
        echo "$(basename "$bin"): $class, ${#loads[@]} LOAD segments aligned to $smallest bytes (needs $need): ok"
    fi
done
exit $status
