#!/usr/bin/env bash
# Installs marlow into a scratch root and checks the installation there: its files, the
# programs' run path to their private runtime, the programs on the example data, the unit
# and the manual pages.
#   installed.sh deb DIR      the package that DIR holds (marlow_*.deb), unpacked with dpkg -x
#   installed.sh cmake BUILD  cmake --install of the build directory BUILD, prefix /usr
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 deb DIR | cmake BUILD" >&2
  exit 2
fi
mode=$1 from=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "installed: $*" >&2; exit 1; }

. "$here/lib.sh"
root=$scratch/root

case $mode in
  deb)
    command -v dpkg-buildpackage >/dev/null ||
      fail "dpkg-buildpackage is not installed, so no package can be built here; scripts/setup installs it"
    debs=("$from"/marlow_*_*.deb)
    [ -f "${debs[0]}" ] || fail "no marlow_*.deb in $from: the package build failed or did not run"
    dpkg -x "${debs[0]}" "$root"
    unit=$root/lib/systemd/system/marlowd.service
    ;;
  cmake)
    DESTDIR=$root cmake --install "$from" --prefix /usr >/dev/null
    unit=$root/usr/lib/systemd/system/marlowd.service
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The files, and the runtime only in its private directory.
libdir=$(find "$root/usr/lib" -type d -name marlow -path '*/lib*/marlow' | head -n 1)
[ -n "$libdir" ] || fail "no private library directory */lib/*/marlow"
for file in usr/bin/marlist usr/bin/marlowd usr/bin/marlowctl "${libdir#"$root"/}/libnnotes.so.1" \
            usr/lib/sysusers.d/marlow.conf usr/lib/tmpfiles.d/marlow.conf \
            usr/share/doc/marlow/examples/make-data usr/share/doc/marlow/examples/events4.sql \
            usr/share/doc/marlow/examples/marlow.toml \
            usr/libexec/marlow/forward-alertmanager; do
  [ -e "$root/$file" ] || fail "$file is missing"
done
[ -f "$unit" ] || fail "${unit#"$root"} is missing"
[ "$mode" = cmake ] || [ -f "$root/etc/logrotate.d/marlow" ] || fail "etc/logrotate.d/marlow is missing"
# The licence, as the machine-readable copyright file states it.
[ "$mode" = cmake ] || grep -qx 'License: Apache-2.0' "$root/usr/share/doc/marlow/copyright" ||
  fail "usr/share/doc/marlow/copyright does not give the Apache License 2.0"
public=$(find "$root" -name 'libnnotes*' ! -path "$libdir/*")
[ -z "$public" ] || fail "the runtime lies outside its private directory: $public"

# Each program's run path names the private directory, relative to the program, and the
# loader finds the runtime there: not in the build tree, not in a public directory.
for program in marlist marlowd marlowctl; do
  runpath=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$(realpath -m "${runpath/\$ORIGIN/$root/usr/bin}")" = "$(realpath "$libdir")" ] ||
    fail "$program has the run path '$runpath', not one to ${libdir#"$root"}"
  loaded=$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/$program" | sed -n 's/.*libnnotes.so.1 => \(.*\) (.*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" -ef "$libdir/libnnotes.so.1" ] ||
    fail "$program does not load the runtime from ${libdir#"$root"}: $(ldd "$root/usr/bin/$program")"
done

# Both programs, as installed, on the example data that the installed make-data builds.
unset LD_LIBRARY_PATH NOTIFY_SOCKET NNOTES_FAIL NNOTES_HOST_STATS
export NNOTES_DATA=$scratch/data NNOTES_TICK_MS=50
"$root/usr/share/doc/marlow/examples/make-data" "$NNOTES_DATA"
out=$("$root/usr/bin/marlist" 2>&1) || fail "marlist ended with $?: $out"
for line in 'Thresholds being Monitored with Interval 5:' 'Category \*Mail\*' \
            '^Mail  *Abnormal  *echo  *MAIL ALERT {StatName} is {Value}$'; do
  grep -q -- "$line" <<<"$out" || fail "marlist did not report '$line':"$'\n'"$out"
done
# The example rules call the forwarder where the package puts it, not in this scratch root: on
# a machine without the package installed, check warns of that, and of nothing else.
status=0
out=$("$root/usr/bin/marlowctl" check 2>&1) || status=$?
if [ -x /usr/libexec/marlow/forward-alertmanager ]; then
  [ "$status" -eq 0 ] && [ "$(tail -n 1 <<<"$out")" = "0 findings" ] ||
    fail "marlowctl check ended with $status: $out"
else
  [ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "0 findings, 2 warnings about this machine" ] &&
    [ "$(grep -c 'warning about this machine: the command "/usr/libexec/marlow/forward-alertmanager"' <<<"$out")" -eq 2 ] ||
    fail "marlowctl check ended with $status: $out"
fi

StartMarlowd "$root/usr/bin/marlowd"
WaitForText "$scratch/marlowd.out" 'MAIL ALERT Mail.Dead is 12' ||
  fail "marlowd forwarded no Mail alert: $(cat "$scratch/marlowd.out" "$scratch/marlowd.err")"
# The example's Mail.Dead stays above its threshold: once the pass that ran the alert has
# ended, marlowctl tells it as a critical state.
for _ in $(seq 100); do
  status=$("$root/usr/bin/marlowctl" status) && code=0 || code=$?
  [ "$code" = 2 ] && break
  sleep 0.1
done
[ "$code" = 2 ] && grep -q '^CRITICAL: .*Mail.Dead > 10 (12) since ' <<<"$status" ||
  fail "marlowctl status answered $code: $status"
StopMarlowd || fail "marlowd ended with $?: $(cat "$scratch/marlowd.out" "$scratch/marlowd.err")"
grep -q 'Tarvell: Termination complete.' "$NNOTES_DATA/log.txt" ||
  fail "marlowd's log.txt lacks its end: $(cat "$NNOTES_DATA/log.txt")"

# The user and the data directory, made under ROOT as the package's postinst makes them.
mkdir -p "$root/etc"
systemd-sysusers --root="$root" marlow.conf 2>/dev/null || fail "systemd-sysusers failed on marlow.conf"
systemd-tmpfiles --root="$root" --create marlow.conf || fail "systemd-tmpfiles failed on marlow.conf"
uid=$(sed -n 's|^marlow:x:\([0-9]*\):[0-9]*:[^:]*:/var/lib/marlow:/usr/sbin/nologin$|\1|p' "$root/etc/passwd")
[ -n "$uid" ] || fail "no system user marlow with the home /var/lib/marlow: $(cat "$root/etc/passwd")"
# Group-writable and set-group-ID, for the statistics store's writers in group marlow.
[ "$(stat -c '%u %a' "$root/var/lib/marlow")" = "$uid 2770" ] ||
  fail "/var/lib/marlow is not marlow's, mode 2770: $(stat -c '%u %a' "$root/var/lib/marlow")"

# Removing the package keeps the data directory, purging removes it. The postrm runs in a
# mount namespace whose /var is ROOT's and whose /run is empty (no service manager to reload).
if [ "$mode" = deb ]; then
  dpkg-deb -e "${debs[0]}" "$scratch/control"
  touch "$root/var/lib/marlow/NAMES.NSF"
  mkdir "$scratch/run"
  DPKG_MAINTSCRIPT_PACKAGE=marlow DPKG_MAINTSCRIPT_NAME=postrm unshare --mount sh -c 'mount --bind "$1/var" /var && mount --bind "$2" /run &&
    sh "$3/postrm" remove && [ -f /var/lib/marlow/NAMES.NSF ] &&
    sh "$3/postrm" purge && [ ! -e /var/lib/marlow ]' sh "$root" "$scratch/run" "$scratch/control" ||
    fail "postrm did not keep /var/lib/marlow on remove and delete it on purge"
fi

# The re-send to Alertmanager is installed off: the package never starts it, enables its timer
# only where the administrator had enabled it before, and stops it on removal.
if [ "$mode" = deb ]; then
  ! grep -q "deb-systemd-invoke.*start.*marlow-resend" "$scratch/control/postinst" &&
    grep -q "if deb-systemd-helper debian-installed 'marlow-resend.timer'" \
      "$scratch/control/postinst" &&
    ! grep -q "enable 'marlow-resend.service'" "$scratch/control/postinst" &&
    grep -q "deb-systemd-invoke stop marlow-resend.timer" "$scratch/control/prerm" ||
    fail "the package does not leave the re-send off until enabled: $(cat "$scratch/control/postinst")"
fi

# The unit, then the manual pages: each one renders without a warning.
"$here/unit.sh" "$unit" "$root"
for page in man1/marlist.1 man8/marlowd.8 man8/marlowctl.8 man7/nnotes.7 man5/marlow.toml.5; do
  file=$(ls "$root/usr/share/man/$page"* 2>/dev/null | head -n 1)
  [ -n "$file" ] || fail "the manual page $page is missing"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
             man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done
echo "installed: $mode installation checked"
