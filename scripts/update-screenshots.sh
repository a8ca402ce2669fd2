#!/usr/bin/env bash
# Makes the README's pictures of the device inspector again: builds, runs the browser tests,
# which write their screenshots into BUILD/screenshots/ (a test run never touches docs/), and
# copies them into docs/. Run it when the page changes, and commit the pictures with the change.
#
# Usage: scripts/update-screenshots.sh [BUILD]   (BUILD: a configured build folder; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shots="$build/screenshots"
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "update-screenshots: $build is not a configured build folder (scripts/setup.sh makes build/)" >&2
    exit 1
fi
cmake --build "$build" -j "$(nproc)"
rm -f "$shots"/*.png
ctest --test-dir "$build" -R '^browser\.' --output-on-failure
shopt -s nullglob
made=("$shots"/*.png)
if [ ${#made[@]} -eq 0 ]; then
    echo "update-screenshots: the browser tests made no screenshot (skipped: is node installed?)" >&2
    exit 1
fi
for file in "${made[@]}"; do
    name="$(basename "$file")"
    if cmp -s "$file" "docs/$name"; then
        echo "docs/$name: unchanged"
    else
        cp "$file" "docs/$name"
        echo "docs/$name: updated"
    fi
done
