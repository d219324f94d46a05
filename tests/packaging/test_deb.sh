#!/usr/bin/env bash
# Builds the .deb from an already built tree, unpacks it into a scratch root as dpkg would lay
# it out, and starts each packaged command from there (with the packaged library first on the
# loader's path), so a missing file, a wrong install path or a library that does not resolve
# shows up here rather than on a lab's machine.
#
#   test_deb.sh <source dir> <build dir> "<path in package> <args>"...
set -uo pipefail
src=$1
build=$2
shift 2

failed=0
passed=0
check() { # name, then the command
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "FAILED: $name" >&2
        failed=$((failed + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAILED: cpack could not build the package" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Depends

root=$work/root
dpkg-deb -x "$deb" "$root"

has() { [ -e "$root/$1" ] || { echo "missing in package: /$1" >&2; return 1; }; }
check "recorder" has usr/bin/orvo32
check "help beside the installed recorder's share" has usr/share/orvo/orvo-help.html
check "desktop entry" has usr/share/applications/orvo32.desktop
check "icon" has usr/share/icons/hicolor/scalable/apps/orvo.svg
check "copyright" has usr/share/doc/orvo/copyright
check "depends names Qt" bash -c "dpkg-deb -f '$deb' Depends | grep -q libqt6widgets6"
check "no build tree paths in programs" bash -c "! grep -rl '$build' '$root/usr/bin' '$root/usr/sbin' 2>/dev/null"

libdirs=$(find "$root/usr/lib" -name 'lib*.so*' -printf '%h\n' 2>/dev/null | sort -u | paste -sd:)
for command in "$@"; do
    read -r -a words <<<"$command"
    program=$root/${words[0]}
    if ! out=$(LD_LIBRARY_PATH=$libdirs timeout 20 "$program" "${words[@]:1}" </dev/null 2>&1); then
        echo "$out" >&2
        check "/${words[0]} ${words[*]:1}" false
    else
        echo "/${words[0]} ${words[*]:1}: $(head -1 <<<"$out")"
        check "/${words[0]}" true
    fi
done

if [ -e "$root/usr/lib/systemd/system/kxqmusb.service" ]; then
    check "unit names the installed daemon" \
        grep -q '^ExecStart=/usr/sbin/kxqmusb' "$root/usr/lib/systemd/system/kxqmusb.service"
    if command -v systemd-analyze >/dev/null && [ -d /run/systemd/system ]; then
        check "systemd-analyze verify" systemd-analyze verify --root="$root" \
            /usr/lib/systemd/system/kxqmusb.service
    else
        echo "skipped: systemd-analyze verify (systemd is not running on this machine)"
    fi
fi

if command -v desktop-file-validate >/dev/null; then
    check "desktop-file-validate" desktop-file-validate "$src/packaging/orvo32.desktop"
else
    echo "skipped: desktop-file-validate is not installed"
fi

if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1
    cat "$work/lintian.log"
    check "lintian reports no errors" bash -c "! grep -q '^E: ' '$work/lintian.log'"
else
    echo "skipped: lintian is not installed"
fi

echo "$passed passed, $failed failed"
((failed == 0))
