#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format makes of it
# (the style is the root .clang-format). Run `scripts/check-format.sh --fix` to rewrite them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "format: the files above differ from clang-format's layout (scripts/check-format.sh --fix)" >&2
    exit 1
fi
echo "format: ${#files[@]} files as clang-format lays them out"
