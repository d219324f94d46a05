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

# The module library where Debian puts libraries, under its SONAME, which is what the programs
# record and the recorder loads once installed.
library=$(find "$root/usr/lib" -name 'libqmwin32.so.*' -type f | head -1)
check "library in the multiarch directory" bash -c "[[ '$library' == $root/usr/lib/*-linux-*/libqmwin32.so.* ]]"
soname=$(objdump -p "$library" 2>/dev/null | awk '/SONAME/ {print $2}')
check "library has a SONAME" bash -c "[[ '$soname' == libqmwin32.so.[0-9]* ]]"
check "SONAME link beside the library" test -e "$(dirname "$library")/$soname"
check "qmtool records the SONAME" bash -c "objdump -p '$root/usr/bin/qmtool' | grep -q 'NEEDED *$soname'"

libdirs=$(find "$root/usr/lib" -name 'lib*.so*' -printf '%h\n' 2>/dev/null | sort -u | paste -sd:)
# Renders a manual page as a reader sees it; groff's warnings (unknown macros, bad escapes) go to
# standard error.
render_page() { LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$1" 2>"$work/man.err"; }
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
    # The program's manual page tells of every long option its --help lists.
    name=$(basename "${words[0]}")
    page=$(ls "$root"/usr/share/man/man[18]/"$name".[18].gz 2>/dev/null | head -1)
    [ -n "$page" ] || continue
    help=$(LD_LIBRARY_PATH=$libdirs timeout 20 "$program" --help </dev/null 2>&1)
    text=$(render_page "$page")
    for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
        grep -qF -- "$option" <<<"$text" || check "$name(${page: -4:1}) tells of $option" false
    done
done

# A manual page for every program, each rendered by man without a warning.
for program in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    name=$(basename "$program")
    page=$(ls "$root"/usr/share/man/man[18]/"$name".[18].gz 2>/dev/null | head -1)
    if [ -z "$page" ]; then
        check "manual page for $name" false
        continue
    fi
    text=$(render_page "$page")
    check "man -l renders $name's page" bash -c "[ -n \"\$1\" ] && [ ! -s '$work/man.err' ] || { cat '$work/man.err' >&2; false; }" _ "$text"
done

if [ -e "$root/usr/lib/systemd/system/kxqmusb.service" ]; then
    check "unit names the installed daemon" \
        grep -q '^ExecStart=/usr/sbin/kxqmusb' "$root/usr/lib/systemd/system/kxqmusb.service"
    unit=$root/usr/lib/systemd/system/kxqmusb.service
    check "unit sets a descriptor limit" grep -q '^LimitNOFILE=' "$unit"
    if command -v systemd-analyze >/dev/null && [ -d /run/systemd/system ]; then
        check "systemd-analyze verify" systemd-analyze verify --man=no --root="$root" \
            /usr/lib/systemd/system/kxqmusb.service
    else
        echo "skipped: systemd-analyze verify (systemd is not running on this machine)"
    fi
    # The sandbox a USB daemon can have: systemd rates it from 0 (locked down) to 10 (exposed).
    if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
        exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>/dev/null |
            awk '/Overall exposure level/ {print $(NF-2)}' | tr -d ':')
        echo "systemd-analyze security: exposure $exposure"
        check "unit's exposure is at most 2.0" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'
    else
        echo "skipped: systemd-analyze security --offline (systemd older than 250)"
    fi
    # Enabled the Debian way: the maintainer script hands the unit to deb-systemd-helper, which
    # follows its [Install] section (tried on the scratch root).
    check "postinst enables the unit" bash -c \
        "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./postinst | grep -q 'deb-systemd-helper enable kxqmusb.service'"
    if command -v deb-systemd-helper >/dev/null; then
        mkdir -p "$root/etc/systemd/system"
        helper() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=orvo deb-systemd-helper "$@" kxqmusb.service; }
        wants=$root/etc/systemd/system/multi-user.target.wants/kxqmusb.service
        helper enable
        check "enabling links the unit into multi-user.target" test -L "$wants"
        helper purge
        check "a purge takes the link away" test ! -e "$wants"
    fi
fi
if command -v shellcheck >/dev/null; then
    mkdir -p "$work/control"
    dpkg-deb -e "$deb" "$work/control"
    for script in postinst prerm postrm; do
        check "shellcheck $script" shellcheck -s sh "$work/control/$script"
    done
fi

if command -v desktop-file-validate >/dev/null; then
    check "desktop-file-validate" desktop-file-validate "$src/packaging/orvo32.desktop"
else
    echo "skipped: desktop-file-validate is not installed"
fi

if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1
    cat "$work/lintian.log"
    # The tags the package carries on purpose are in its lintian overrides, each with its reason.
    check "lintian reports no errors or warnings" bash -c "! grep -q '^[EW]: ' '$work/lintian.log'"
else
    echo "skipped: lintian is not installed"
fi

echo "$passed passed, $failed failed"
((failed == 0))
