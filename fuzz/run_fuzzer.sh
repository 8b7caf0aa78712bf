#!/usr/bin/env bash
# Runs a libFuzzer binary for a fixed time, starting from the seed corpus and JSONTestSuite when
# it is there, and fails on a crash, a leak, a timeout or running out of memory.
#   fuzz/run_fuzzer.sh BUILD_DIR [SECONDS] [TARGET]   e.g. fuzz/run_fuzzer.sh build/fuzz 60 frames
# TARGET is road (the default: the message layer's road, seeded with JSONTestSuite too), frames
# (the host's WebSocket frame reader) or http (the host's reading of request heads).
# New inputs go to BUILD_DIR/fuzz/corpus-found (the seed corpus is never written); a failing
# input is saved as BUILD_DIR/fuzz/crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run_fuzzer.sh BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
target="${3:-road}"
fuzzer="$build/fuzz/fuzz_$target"
suite="${KEMWS_JSON_TEST_SUITE_DIR:-$here/../../shared/testdata/JSONTestSuite/test_parsing}"

if [ ! -x "$fuzzer" ]; then
    echo "run_fuzzer: $fuzzer is missing; build the fuzz preset first:" >&2
    echo "  cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 1
fi

found="$build/fuzz/corpus-found-$target"
mkdir -p "$found"
if [ "$target" != road ]; then
    seeds=("$here/corpus-$target")
else
    seeds=("$here/corpus")
fi
if [ "$target" != road ]; then
    :
elif [ -d "$suite" ]; then
    seeds+=("$suite")
else
    echo "run_fuzzer: skipped the JSONTestSuite folder $suite: it is absent" >&2
fi

# One input may take at most 10 s (the 10 MiB-sized ones take well under one); memory is
# capped at 2 GiB; inputs up to 64 KiB. libFuzzer exits non-zero on a crash, a leak, a
# timeout or going over the memory cap; -error_exitcode and -timeout_exitcode make that sure.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "$fuzzer" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len=65536 \
    -error_exitcode=77 \
    -timeout_exitcode=78 \
    -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/$target-" \
    "$found" "${seeds[@]}"
