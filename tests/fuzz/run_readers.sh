#!/usr/bin/env bash
# Builds the readers' fuzz targets (trel_fuzz_<reader>, clang, libFuzzer, AddressSanitizer +
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS (default 5) over its
# seeds (tests/fuzz/make_reader_seeds.py, made from the project's own files, into a temporary
# folder) with its dictionary (tests/fuzz/dict/<reader>.dict). Prints each target's executions
# and executions per second. Exits non-zero at the first finding; the input is kept in
# build-fuzz/artifacts/<reader>/.
#
# Usage: tests/fuzz/run_readers.sh [SECONDS] [READER...] [-- libFuzzer options...]
# Environment: TREL_FUZZ_BUILD_DIR (build-fuzz), TREL_FUZZ_CC / TREL_FUZZ_CXX (clang-14,
# clang++-14), TREL_FUZZ_CORPUS_OUT (a folder to keep each grown corpus in, one folder per
# reader; default: temporary, removed, in /dev/shm when there is one), TREL_FUZZ_NO_BUILD=1
# (runs what is built, for several runs at once).
set -euo pipefail
cd "$(dirname "$0")/../.."
top="$PWD"
readers_all="profile storekit remote_config push control user_defaults cloud_rows dynamic_links
             analytics game_archive page_api"

build="${TREL_FUZZ_BUILD_DIR:-build-fuzz}"
cc="${TREL_FUZZ_CC:-clang-14}"
cxx="${TREL_FUZZ_CXX:-clang++-14}"

seconds="${1:-5}"
shift || true
readers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do readers+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#readers[@]} -eq 0 ] && read -r -a readers <<<"$(echo $readers_all)"

# Several runs at once build once, then each runs with TREL_FUZZ_NO_BUILD=1.
if [ "${TREL_FUZZ_NO_BUILD:-0}" != 1 ]; then
    CC="$cc" CXX="$cxx" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_FUZZ=ON \
        -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF >/dev/null
    targets=()
    for r in "${readers[@]}"; do targets+=(--target "trel_fuzz_$r"); done
    cmake --build "$build" "${targets[@]}" -j "$(nproc)"
fi

# The seeds, the grown corpora and the logs in memory when the machine has /dev/shm: libFuzzer
# writes every input it keeps as a file of the corpus (hundreds a second early in a run), and on
# a disk each is a journalled create.
tmp="${TMPDIR:-/tmp}"
[ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
work="$(mktemp -d "$tmp/trel-fuzz-readers-XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 tests/fuzz/make_reader_seeds.py "$work/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for r in "${readers[@]}"; do
    corpus="$work/corpus/$r"
    [ -n "${TREL_FUZZ_CORPUS_OUT:-}" ] && corpus="$TREL_FUZZ_CORPUS_OUT/$r"
    mkdir -p "$corpus" "$build/artifacts/$r"
    cp "$work/seeds/$r/"* "$corpus/"
    status=0
    started=$SECONDS
    # Inputs past what a reader takes only cost time: a push payload over 4 KB is refused by
    # its size, a page request's body over 8 KiB by its Content-Length. The cloud copy's rows
    # are read one by one, each on its own: 2 KiB holds dozens of them and a value nested at
    # the limit, and a longer input only adds rows that cost a statement each (a run's rate
    # fell with its inputs' growth).
    max_len=65536
    case "$r" in
    push) max_len=8192 ;;
    page_api) max_len=16384 ;;
    cloud_rows) max_len=2048 ;;
    esac
    "$build/tests/fuzz/trel_fuzz_$r" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$max_len" -dict="tests/fuzz/dict/$r.dict" -print_final_stats=1 \
        -artifact_prefix="$top/$build/artifacts/$r/" "$@" "$corpus" >"$work/$r.log" 2>&1 ||
        status=$?
    elapsed=$((SECONDS - started))
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$r.log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$r.log")"
    # (a finding among the seeds comes before any status line)
    cov="$({ grep -E '^#[0-9]+' "$work/$r.log" || true; } | tail -n 1 |
        sed -n 's/.*cov: \([0-9]*\).*/\1/p')"
    rss="$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/$r.log")"
    echo "trel_fuzz_$r: ${runs:-?} executions in ${elapsed} s (${rate:-?}/s), coverage ${cov:-?}," \
        "peak RSS ${rss:-?} MB"
    if [ "$status" -eq 72 ]; then # libFuzzer's status for a run stopped from outside
        echo "trel_fuzz_$r: interrupted" >&2
        exit "$status"
    fi
    if [ "$status" -ne 0 ]; then
        grep -v -e '^#[0-9]' -e 'NEW_FUNC' "$work/$r.log" | tail -n 40 >&2 || true
        echo "trel_fuzz_$r: FAILED (status $status); the input is in $build/artifacts/$r/;" \
            "replay it with $build/tests/fuzz/trel_fuzz_$r FILE" >&2
        exit "$status"
    fi
done
echo "readers: no finding"
