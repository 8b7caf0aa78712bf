#!/usr/bin/env bash
# Runs every test program of a build under valgrind's memcheck and fails on any memory error
# or on memory definitely or indirectly lost.
#   tests/robustness/memcheck.sh BUILD_DIR
# BUILD_DIR is a configured and built tree without sanitizers, e.g.
#   cmake --preset dev -B build/memcheck && cmake --build build/memcheck
# The programs are the ones CTest knows that live in BUILD_DIR: each GoogleTest program runs once
# with all its tests (CTest runs them one test at a time), any other program (the corpus
# replays) with its CTest arguments. Tests that run cmake or python are left out. Death tests
# run in the "threadsafe" style: the child re-executes the program, outside valgrind, so only
# the parent is checked. valgrind's own output goes to BUILD_DIR/memcheck/*.log, never to the
# program's standard error, which death tests match.
set -euo pipefail

build="$(cd "${1:?usage: memcheck.sh BUILD_DIR}" && pwd)"
logs="$build/memcheck"
command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 1; }

rm -rf "$logs"
mkdir -p "$logs"

# One line per program: working directory, skip return code (or -), program, arguments,
# separated by tabs.
programs="$logs/programs.tsv"
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, sys
build = sys.argv[1]
seen = set()
for test in json.load(sys.stdin)["tests"]:
    if test["name"].endswith("_NOT_BUILT"):
        sys.exit("memcheck: a test program is not built: " + test["name"][:-len("_NOT_BUILT")])
    command = test.get("command") or []
    if not command or not command[0].startswith(build + "/"):
        continue
    gtest = any(arg.startswith("--gtest_filter=") for arg in command)
    args = [] if gtest else command[1:]
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    key = (command[0], tuple(args))
    if key in seen:
        continue
    seen.add(key)
    if gtest:
        args = ["--gtest_death_test_style=threadsafe"]
    print("\t".join([props.get("WORKING_DIRECTORY", build), str(props.get("SKIP_RETURN_CODE", "-")),
                     command[0]] + args))
' "$build" >"$programs"

failed=0
index=0
while IFS=$'\t' read -r -a fields; do
    directory="${fields[0]}"
    skip="${fields[1]}"
    program="${fields[2]}"
    args=("${fields[@]:3}")
    index=$((index + 1))
    name="$(printf '%02d' "$index")-$(basename "$program")"
    start=$SECONDS
    status=0
    (cd "$directory" && valgrind --tool=memcheck --error-exitcode=101 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --num-callers=30 --log-file="$logs/$name.%p.log" \
        "$program" "${args[@]}" >"$logs/$name.out" 2>&1) || status=$?
    # The summary of the process valgrind ran; a death test's child leaves a log without one,
    # since it re-executes the program outside valgrind.
    summary="$(grep -h -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$logs/$name".*.log |
        sed -E 's/^==[0-9]+== *//' | tr '\n' ' ')"
    verdict="ok"
    if [ "$status" -ne 0 ] && [ "$skip" != "-" ] && [ "$status" -eq "$skip" ]; then
        verdict="skipped"
    elif [ "$status" -ne 0 ]; then
        verdict="FAILED (exit $status)"
        failed=1
    fi
    printf 'memcheck: %-34s %-18s %4ss  %s\n' "$(basename "$program")" "$verdict" \
        "$((SECONDS - start))" "$summary"
    if [ "$verdict" != "ok" ] && [ "$verdict" != "skipped" ]; then
        tail -n 40 "$logs/$name.out" | sed 's/^/    | /'
        grep -h -A 30 -E 'definitely lost in|indirectly lost in|Invalid|uninitialised|Mismatched' \
            "$logs/$name".*.log | head -n 120 | sed 's/^/    > /' || true
    fi
done <"$programs"

if [ "$failed" -ne 0 ]; then
    echo "memcheck: FAILED; valgrind's logs are in $logs" >&2
    exit 1
fi
echo "memcheck: $index programs, no memory errors, nothing definitely or indirectly lost"
