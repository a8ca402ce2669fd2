#!/usr/bin/env bash
# Builds the fuzz target (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs it for SECONDS (default 60) on a copy of tests/fuzz/corpus/, so the tree
# is not changed. Exits non-zero when the fuzzer finds a crash, a sanitizer report or a broken
# promise; the input that did it is kept in build-fuzz/artifacts/.
#
# Usage: tests/fuzz/run.sh [SECONDS] [libFuzzer options...]
#        tests/fuzz/run.sh --replay FILE...   runs the given inputs once, with a trace of calls
#
# Environment: TREL_FUZZ_BUILD_DIR (build-fuzz), TREL_FUZZ_CC / TREL_FUZZ_CXX (clang-14,
# clang++-14), TREL_FUZZ_CORPUS_OUT (a folder to keep the grown corpus in; default: a
# temporary copy, removed).
set -euo pipefail
cd "$(dirname "$0")/../.."
top="$PWD"

build="${TREL_FUZZ_BUILD_DIR:-build-fuzz}"
cc="${TREL_FUZZ_CC:-clang-14}"
cxx="${TREL_FUZZ_CXX:-clang++-14}"

# Optimised, with line numbers in the reports.
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_FUZZ=ON \
    -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target trel_fuzz -j "$(nproc)"
fuzzer="$top/$build/tests/fuzz/trel_fuzz"

# The sandbox device lives in a temporary folder of its own; in memory when it can (the
# device's SQLite stores sync every write).
work="$(mktemp -d "${TMPDIR:-/tmp}/trel-fuzz-run-XXXXXX")"
device_tmp="$work"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    device_tmp="$(mktemp -d /dev/shm/trel-fuzz-XXXXXX)"
fi
cleanup() { rm -rf "$work" "$device_tmp"; }
trap cleanup EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "${1:-}" = "--replay" ]; then
    shift
    TMPDIR="$device_tmp" TREL_FUZZ_TRACE=1 "$fuzzer" -runs=1 "$@"
    exit
fi

seconds="${1:-60}"
shift || true
corpus="${TREL_FUZZ_CORPUS_OUT:-$work/corpus}"
mkdir -p "$corpus" "$build/artifacts"
cp tests/fuzz/corpus/* "$corpus/"

echo "trel_fuzz: ${seconds} s over $(ls tests/fuzz/corpus | wc -l) corpus entries" \
    "(findings go to $build/artifacts/)"
# Leaks are looked for once, at exit, over the whole run. libFuzzer's own check after each
# input runs every input that ends with more allocations than frees a second time and then
# scans the whole heap; a target that keeps state across inputs ends most inputs so, and the
# check cost about two calls in five.
status=0
TMPDIR="$device_tmp" "$fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$top/$build/artifacts/" "$@" "$corpus" \
    >"$work/fuzz.log" 2>&1 || status=$?
grep -v -e '^#[0-9]' -e 'NEW_FUNC' "$work/fuzz.log" | tail -n 40 || true
grep -E '^#[0-9]+.*(pulse|DONE)' "$work/fuzz.log" | tail -n 3 || true
if [ "$status" -ne 0 ]; then
    echo "trel_fuzz: FAILED (status $status); replay the input with" \
        "tests/fuzz/run.sh --replay $build/artifacts/<file>" >&2
    exit "$status"
fi
echo "trel_fuzz: no finding"
