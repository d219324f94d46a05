#!/usr/bin/env bash
# Line coverage of Orvo's own code by the test suites, per folder: builds build-coverage/ with
# gcc's --coverage (unoptimised, so lines map one to one), runs every test there, and prints the
# lines covered in each source folder (tests, benchmarks and generated files left out). For
# looking at what the tests miss; there is no threshold. Also writes an HTML report per file to
# build-coverage/coverage/index.html.
#
#   bash scripts/coverage.sh              build, test, report
#   bash scripts/coverage.sh --report     report on the counts of the last test run only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-coverage
report_only=0
case "${1:-}" in
    --report) report_only=1 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    "") ;;
    *) echo "coverage.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac

if ((!report_only)); then
    "$root/scripts/install-deps.sh"
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_BUILD_BENCH=OFF \
        -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
        -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
        "${launcher[@]}" >/dev/null
    cmake --build "$build" -- -j"$(nproc)"
    # Counts add up over runs; start from none so the report is this run's.
    find "$build" -name '*.gcda' -delete
    # A failing test still leaves its counts; the report is wanted all the same.
    (cd "$build" && QT_QPA_PLATFORM=offscreen ctest -j "$(nproc)" --timeout 600 >"$build/ctest.log") ||
        echo "coverage.sh: some tests failed (see $build/ctest.log); the report counts them as run"
fi

mkdir -p "$build/coverage"
gcovr --root "$root" --object-directory "$build" -j "$(nproc)" \
    --exclude "$root/tests/" --exclude "$root/bench/" --exclude "$root/build.*/" \
    --exclude '.*_autogen/.*' --exclude-directories "$build/CMakeFiles" --gcov-ignore-parse-errors \
    --json-summary "$build/coverage/summary.json" \
    --html-details "$build/coverage/index.html" >/dev/null

python3 - "$build/coverage/summary.json" <<'PY'
import json, os, sys
folders = {}
for f in json.load(open(sys.argv[1]))["files"]:
    folder = os.path.dirname(f["filename"]) or "."
    total, covered = folders.get(folder, (0, 0))
    folders[folder] = (total + f["line_total"], covered + f["line_covered"])
width = max([len(k) for k in folders] + [6])
print(f"{'folder':<{width}}  {'lines':>7}  {'covered':>7}  {'share':>6}")
all_total = all_covered = 0
for folder in sorted(folders):
    total, covered = folders[folder]
    all_total += total
    all_covered += covered
    share = 100.0 * covered / total if total else 0.0
    print(f"{folder:<{width}}  {total:>7}  {covered:>7}  {share:>5.1f}%")
share = 100.0 * all_covered / all_total if all_total else 0.0
print(f"{'all':<{width}}  {all_total:>7}  {all_covered:>7}  {share:>5.1f}%")
PY
echo "per file: $build/coverage/index.html"
