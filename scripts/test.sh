#!/usr/bin/env bash
# Installs what the build needs, builds with warnings as errors and runs every test; then
# runs the suite again under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# tests (label "threads") under ThreadSanitizer, and the fuzz target over the exported
# interface for a minute (tests/fuzz/run.sh) and each reader's fuzz target for 5 seconds
# (tests/fuzz/run_readers.sh).
# TREL_SANITIZERS=0 skips the sanitizer passes.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

TREL_BUILD_DIR=build TREL_SETUP_ALL=1 scripts/setup.sh -DTREL_WERROR=ON
scripts/check-format.sh
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== the Debian package, installed into a temporary root and run once"
scripts/check-package.sh build

if [ "${TREL_SANITIZERS:-1}" != 0 ]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTREL_WERROR=ON -DTREL_BUILD_BENCH=OFF \
        -DTREL_SANITIZE=address,undefined >/dev/null
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs"

    echo "== ThreadSanitizer (threaded tests)"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTREL_WERROR=ON -DTREL_BUILD_BENCH=OFF \
        -DTREL_SANITIZE=thread >/dev/null
    cmake --build build-tsan -j "$jobs"
    # ThreadSanitizer cannot map its shadow memory under high address-space randomisation.
    TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
        ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

    # A fixed seed, so that the test command gives the same answer on every run; new ground is
    # for the long runs (tests/fuzz/README.md).
    echo "== libFuzzer over the exported interface (60 s, ASan + UBSan)"
    tests/fuzz/run.sh 60 -seed=1

    echo "== libFuzzer over each reader (5 s each, ASan + UBSan)"
    tests/fuzz/run_readers.sh 5 -- -seed=1
fi
