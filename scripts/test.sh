#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test suite, in five runs:
#   normal   build/       the ordinary build, every test
#   qemu     build/       the daemon's libusb backend in a QEMU guest, under a real Linux USB
#                         stack (scripts/qemu-guest-test.sh; downloads Debian's kernel package)
#   asan     build-asan/  every test under AddressSanitizer, LeakSanitizer and UBSan
#   tsan     build-tsan/  the tests that run threads (ctest label "threads") under ThreadSanitizer
#   fuzz     build-fuzz/  each fuzz target for a few seconds (scripts/fuzz.sh)
#
#   bash scripts/test.sh                  all five
#   bash scripts/test.sh --normal-only    only the ordinary build and its tests
#   bash scripts/test.sh --sanitize-only  asan, tsan and fuzz
#   bash scripts/test.sh --only asan,fuzz any of the five, comma-separated
# Tests left out of a sanitizer run are listed with the reason in tests/sanitizers/exclusions.txt.
# ORVO_FUZZ_SECONDS sets the time per fuzz target (default 10). Each run's time is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

runs=normal,qemu,asan,tsan,fuzz
while (($#)); do
    case "$1" in
        --normal-only) runs=normal ;;
        --sanitize-only) runs=asan,tsan,fuzz ;;
        --only) runs=$2; shift ;;
        --only=*) runs=${1#*=} ;;
        -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "test.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done
for run in ${runs//,/ }; do
    case "$run" in normal | qemu | asan | tsan | fuzz) ;; *) echo "test.sh: unknown run $run" >&2; exit 2 ;; esac
done
wants() { [[ ",$runs," == *",$1,"* ]]; }

"$root/scripts/install-deps.sh"

# Window tests use Qt's offscreen platform, so no display is needed.
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The ctest -E pattern of the tests that run `$1` (asan or tsan) leaves out.
exclusions() {
    local pattern=""
    while read -r run regex _; do
        [[ -z "$run" || "$run" == \#* ]] && continue
        [[ "$run" == "$1" || "$run" == all ]] || continue
        pattern+="${pattern:+|}$regex"
    done <"$root/tests/sanitizers/exclusions.txt"
    echo "$pattern"
}

# sanitized_tree <dir> <address|thread> <build target> [ctest options...]
sanitized_tree() {
    local dir=$1 kind=$2 target=$3
    shift 3
    # Chained with &&: a stage runs where set -e does not act, and a failed build must not go on
    # to test what an earlier build left behind.
    # -O1 and line tables only: a third less compile time than -O2 -g, and still every report
    # names file and line.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_SANITIZE="$kind" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DORVO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null &&
        cmake --build "$dir" --target "$target" -- -j"$jobs" &&
        (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

times=()
failed=()
stage() {
    local name=$1 start=$SECONDS status=0
    shift
    echo "==== $name"
    "$@" || status=$?
    if ((status == 0)); then
        times+=("$name: $((SECONDS - start)) s")
    else
        times+=("$name: $((SECONDS - start)) s, FAILED")
        failed+=("$name")
    fi
}

normal_run() {
    "$root/scripts/build.sh" &&
        (cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# Builds only what the guest needs when the normal run did not come first.
qemu_run() {
    "$root/scripts/build.sh" --target kxqmusb qmusb-usbserver qmusb_guest_test &&
        timeout -k 10 900 bash "$root/scripts/qemu-guest-test.sh" "$root/build"
}

asan_run() {
    local skip
    skip=$(exclusions asan) || return
    # Leak detection is on; Qt's and fontconfig's own one-time allocations are suppressed by name.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0 \
        sanitized_tree "$root/build-asan" address all ${skip:+-E "$skip"}
}

tsan_run() {
    local skip
    skip=$(exclusions tsan) || return
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp \
        sanitized_tree "$root/build-tsan" thread orvo_thread_tests -L threads ${skip:+-E "$skip"}
}

fuzz_run() {
    "$root/scripts/fuzz.sh"
}

total_start=$SECONDS
for run in normal qemu asan tsan fuzz; do
    wants "$run" && stage "$run" "${run}_run"
done

echo "==== times"
printf '%s\n' "${times[@]}"
echo "total: $((SECONDS - total_start)) s"
if ((${#failed[@]})); then
    echo "test.sh: failed: ${failed[*]}" >&2
    exit 1
fi
