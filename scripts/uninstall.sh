#!/usr/bin/env bash
# Removes what scripts/install.sh installed, as root:
#   scripts/uninstall.sh [--prefix DIR]      (default /usr/local)
# Every instance is removed, the daemon and the programs of the installation are stopped, the
# registrations are taken back, and then the files, folders, groups and group memberships that
# the installation made and the whole platform root (registry, services, logs, mail stores,
# accounts' folders) are deleted.
set -euo pipefail

prefix=/usr/local
die() { echo "uninstall: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "run as root"
prefix=${prefix%/}
lib=$prefix/lib/veltrane
manifest=$lib/install.manifest
[ -f "$manifest" ] || die "nothing installed in $prefix (no $manifest)"

root=$(sed -n 's/^root //p' "$manifest" | head -n 1)
[ -n "$root" ] && [ "$root" != / ] || die "$manifest names no platform root"
export VELTRANE_ROOT=$root
export VELTRANE_SCM_DAEMON=$prefix/sbin/veltraned

# Processes of this installation: a program of it, running on its platform root.
our_pids() {
  local p exe env_root
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    case "$exe" in "$prefix/sbin/veltraned"|"$lib/"*) ;; *) continue ;; esac
    env_root=$(tr '\0' '\n' <"$p/environ" 2>/dev/null | sed -n 's/^VELTRANE_ROOT=//p' | head -n 1)
    [ "${env_root:-/var/lib/veltrane}" = "$root" ] || continue
    echo "${p#/proc/}"
  done
}
stop_pids() {
  local pids i
  pids=$(our_pids)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for ((i = 0; i < 300; ++i)); do
    pids=$(for p in $pids; do [ ! -d "/proc/$p" ] || echo "$p"; done)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

if [ -d "$root" ] && [ -x "$lib/qvadmin" ]; then
  # Every instance is removed through the administrator, as its set-up interface does it: each
  # is stopped, its profiles removed through it, its service and its settings deleted.
  if [ -x "$prefix/bin/qvctl" ]; then
    if out=$("$prefix/bin/qvctl" remove-all </dev/null 2>&1); then
      echo "uninstall: $out"
    else
      echo "uninstall: removing the instances failed (their files go with the platform root): $out" >&2
    fi
  fi
  # The registrations are taken back.
  "$lib/qvadmin" -UnregServer >/dev/null 2>&1 || true
  "$lib/quvira" -UnregServer >/dev/null 2>&1 || true
  [ -x "$prefix/bin/qvregsvr" ] && "$prefix/bin/qvregsvr" /u "$lib/qvps.so" >/dev/null 2>&1 || true
fi

if grep -qx 'systemd veltraned.service' "$manifest" && command -v systemctl >/dev/null; then
  systemctl disable --now veltraned.service || true
fi
stop_pids

# The platform root and everything under it.
rm -rf --one-file-system -- "$root"

# Files, then folders (deepest first), group memberships and groups.
while read -r kind rest; do
  case "$kind" in
    file) rm -f -- "$rest" ;;
  esac
done <"$manifest"
if grep -qx 'systemd veltraned.service' "$manifest" && command -v systemctl >/dev/null; then
  systemctl daemon-reload || true
fi
while read -r kind a b; do
  case "$kind" in
    member) getent group "$a" >/dev/null && gpasswd -d "$b" "$a" >/dev/null 2>&1 || true ;;
  esac
done <"$manifest"
while read -r kind rest; do
  case "$kind" in
    group) getent group "$rest" >/dev/null && groupdel "$rest" ;;
  esac
done <"$manifest"
dirs=$(sed -n 's/^dir //p' "$manifest" | sort -r)
rm -f -- "$manifest"
# The mailbox program's trace log, written beside it by its registration and by instances whose
# account may write there.
rm -f -- "$lib"/vrel.log*
rmdir -- "$lib" 2>/dev/null || true
while read -r d; do
  [ -n "$d" ] && rmdir -- "$d" 2>/dev/null || true
done <<<"$dirs"
echo "uninstall: removed the installation in $prefix and the platform root $root"
