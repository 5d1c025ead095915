#!/usr/bin/env bash
# Installs into a temporary prefix, PAM folder, unit folder and platform root, checks the
# installed files, registrations and settings, logs on to the administrator (started on demand
# by the daemon) with the account given to the installation, uninstalls, and checks that nothing
# of the installation is left.
set -uo pipefail
src=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ -r /etc/pam.d/veltrane-service ] || { echo "run scripts/setup.sh first"; exit 77; }

tmp=$(mktemp -d /tmp/qv-install-XXXXXX)
chmod 0755 "$tmp"  # the instances' accounts reach the platform root through it
prefix=$tmp/opt/veltrane
root=$tmp/state/veltrane
pam=$tmp/pam.d
units=$tmp/units
user=qvin$$
password="Pw-$user-9z"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  [ -f "$prefix/lib/veltrane/install.manifest" ] && bash "$src/scripts/uninstall.sh" --prefix "$prefix" >/dev/null 2>&1
  userdel -f "$user" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

useradd -M -s /usr/sbin/nologin "$user" || { echo "useradd failed"; exit 1; }
echo "$user:$password" | chpasswd || { echo "chpasswd failed"; exit 1; }
mkdir -p "$pam" "$units"
groups_before=$(getent group veltrane-admin veltrane-mail | cut -d: -f1 | sort | tr '\n' ' ')

bash "$src/scripts/install.sh" --build "$build" --prefix "$prefix" --root "$root" --pam-dir "$pam" \
  --unit-dir "$units" --admin "$user" --no-systemd || { echo "FAIL: install.sh failed"; exit 1; }

mode() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
expect_mode() { [ "$(mode "$1")" = "$2" ] || fail "$1 is '$(mode "$1")', expected '$2'"; }
lib=$prefix/lib/veltrane
for f in quvira qvadmin; do expect_mode "$lib/$f" "755 root:root"; done
for f in qvps.so quviramsg.dll; do expect_mode "$lib/$f" "644 root:root"; done
expect_mode "$prefix/sbin/veltraned" "755 root:root"
for f in qvctl qvreg qvregsvr; do expect_mode "$prefix/bin/$f" "755 root:root"; done
expect_mode "$pam/veltrane-service" "644 root:root"
expect_mode "$pam/veltrane-interactive" "644 root:root"
expect_mode "$root" "755 root:root"
grep -qx "ExecStart=$prefix/sbin/veltraned" "$units/veltraned.service" || fail "the unit does not run the installed daemon"
grep -qx "Environment=VELTRANE_ROOT=$root" "$units/veltraned.service" || fail "the unit does not name the platform root"
for g in veltrane-admin veltrane-mail; do getent group "$g" >/dev/null || fail "no group $g"; done
id -nG "$user" | tr ' ' '\n' | grep -qx veltrane-mail || fail "$user is not in veltrane-mail"

export VELTRANE_ROOT=$root VELTRANE_SCM_DAEMON=$prefix/sbin/veltraned
qvreg=$prefix/bin/qvreg
# A local account given without a domain is written with the local domain ".".
"$qvreg" query 'HKLM\Software\TARVIX\Veltrane' /v AdminAccount | grep -qF ".\\$user" || fail "AdminAccount is not .\\$user"
"$qvreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quvira' /v EventMessageFile \
  | grep -qF "$lib/quviramsg.dll" || fail "EventMessageFile does not name the installed texts"
"$qvreg" query 'HKCR\Quvira.Admin\CLSID' >/dev/null 2>&1 || fail "the administrator's classes are not registered"
"$qvreg" query 'HKCR\AppID\qvadmin' /v AppID >/dev/null 2>&1 || fail "the administrator's application id is not registered"
typelibs=$("$qvreg" query 'HKCR\TypeLib' /s 2>/dev/null)
grep -qF "$lib/quvira" <<<"$typelibs" || fail "the mailbox program's type library is not registered"
interfaces=$("$qvreg" query 'HKCR\Interface' /s 2>/dev/null)
grep -q ProxyStubClsid32 <<<"$interfaces" || fail "the proxies and stubs are not registered"
config=$("$prefix/bin/qvsc" qc qvadmin 2>&1)
grep -q "DEMAND_START" <<<"$config" || fail "the administrator's service is not demand start: $config"
grep -q "RPCSS" <<<"$config" || fail "the administrator's service does not depend on RPCSS: $config"
grep -qF "$lib/qvadmin" <<<"$config" || fail "the administrator's service does not run the installed program: $config"

# The administrator starts on demand; the installed account logs on and reads the version.
version=$(printf '%s\n' "$password" | "$prefix/bin/qvctl" version 2>&1)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qvctl version through the installed administrator: $version"

# The operator's commands on the installed system: an instance created and started, upgraded
# to the next build (restarted on it), the set-up's commands, and everything removed.
qvctl=$prefix/bin/qvctl
run() { printf '%s\n' "$password" | "$qvctl" "$@" 2>&1; }
instance=quvira$user
port=$((10000 + RANDOM % 20000))  # below the ephemeral range; the instance only has to listen
out=$(run counts); [ "$out" = "0 instances, 0 running" ] || fail "counts before: $out"
out=$(run create "$port" manual); [ "$out" = "created $instance" ] || fail "create: $out"
out=$(run start "$instance") || fail "start: $out"
for ((i = 0; i < 600; ++i)); do run list | grep -q "^$instance  running" && break; sleep 0.1; done
out=$(run counts); [ "$out" = "1 instances, 1 running" ] || fail "counts with one running: $out"
next=$build/tests/version/quvira_next
if [ -x "$next" ]; then
  out=$(run upgrade "$next"); [[ "$out" == "upgraded to "* ]] || fail "upgrade: $out"
  cmp -s "$next" "$lib/quvira" || fail "the installed program is not the uploaded one"
  expect_mode "$lib/quvira" "755 root:root"
  [ ! -e "$lib/quvira.upg" ] || fail "the upload is left"
  # The instance was running: the upgrade started it again, on the new file, under its account.
  for ((i = 0; i < 600; ++i)); do run list | grep -q "^$instance  running" && break; sleep 0.1; done
  out=$(run list); [[ "$out" == "$instance  running"* ]] || fail "not running again after the upgrade: $out"
  pid=$("$prefix/bin/qvsc" query "$instance" | sed -n 's/^ *PID *: *//p')
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$lib/quvira" ] || fail "the instance does not run $lib/quvira"
  [ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = "$user" ] || fail "the instance does not run as $user"
fi
out=$(run check-account "$user"); [ "$out" = "account $user: password accepted" ] || fail "check-account: $out"
out=$(printf 'wrong\n' | "$qvctl" check-account "$user" 2>&1) && fail "check-account with a wrong password: $out"
grep -q 0x8007052E <<<"$out" || fail "check-account with a wrong password: $out"
# Not for a caller who is no administrator.
out=$(printf '%s\n' "$password" | setpriv --reuid="$user" --regid="$user" --clear-groups "$qvctl" check-account "$user" 2>&1) \
  && fail "check-account as $user: $out"
grep -q 0x80070005 <<<"$out" || fail "check-account as $user: $out"
# The instance's own account: only its password is set again, and AdminAccount is written.
out=$(printf '%s\n' "$password" | "$qvctl" change-admin ".\\$user" vm-box 2>&1)
[ "$out" = "administrator account changed to .\\$user" ] || fail "change-admin to the instance's account: $out"
"$qvreg" query 'HKLM\Software\TARVIX\Veltrane' /v AdminAccount | grep -qF ".\\$user" || fail "AdminAccount not written"
out=$(run remove-all); [ "$out" = "every instance removed" ] || fail "remove-all: $out"
out=$(run counts); [ "$out" = "0 instances, 0 running" ] || fail "counts after remove-all: $out"

# An instance left running is removed by the uninstall itself, through the administrator.
out=$(run create "$port" manual); [ "$out" = "created $instance" ] || fail "create again: $out"
out=$(run start "$instance") || fail "start again: $out"
for ((i = 0; i < 600; ++i)); do run list | grep -q "^$instance  running" && break; sleep 0.1; done
out=$(bash "$src/scripts/uninstall.sh" --prefix "$prefix" 2>&1) || fail "uninstall.sh failed: $out"
grep -qx "uninstall: every instance removed" <<<"$out" || fail "the uninstall did not remove the instances: $out"
for p in "$tmp/opt" "$root" "$tmp/state" "$pam/veltrane-service" "$pam/veltrane-interactive" "$units/veltraned.service"; do
  [ -e "$p" ] && fail "$p is left after the uninstall"
done
left=$(find "$tmp" -mindepth 1 -not -path "$pam" -not -path "$units" 2>/dev/null)
[ -z "$left" ] || fail "left after the uninstall: $left"
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case "$exe" in "$prefix"/*) fail "process ${p#/proc/} ($exe) still runs" ;; esac
done
# Groups that were there before stay; the account leaves the mail group it was put in.
groups_after=$(getent group veltrane-admin veltrane-mail | cut -d: -f1 | sort | tr '\n' ' ')
[ "$groups_after" = "$groups_before" ] || fail "groups before '$groups_before', after '$groups_after'"
if [[ "$groups_before" == *veltrane-mail* ]]; then
  id -nG "$user" | tr ' ' '\n' | grep -qx veltrane-mail && fail "$user is still in veltrane-mail"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "install and uninstall: all checks passed"
