#!/usr/bin/env bash
# Installs the system from a build tree onto this machine, as root:
#   scripts/install.sh [--build DIR] [--prefix DIR] [--root DIR] [--pam-dir DIR] [--unit-dir DIR]
#                      [--admin ACCOUNT] [--no-systemd]
#   --build    the build tree (default: build/release, else build)
#   --prefix   where the programs go (default /usr/local): PREFIX/lib/veltrane holds quvira, qvadmin,
#              qvps.so and the message texts side by side; PREFIX/sbin veltraned; PREFIX/bin the
#              operator tools
#   --root     the platform root (default /var/lib/veltrane): registry, service database, logs
#   --pam-dir  where the PAM service files go (default /etc/pam.d)
#   --unit-dir where the daemon's systemd unit goes (default PREFIX/lib/systemd/system)
#   --admin    the administrator account ("DOMAIN\user", or "user" for a local account, written
#              ".\user"), written as AdminAccount; a local account also joins the mail group, since
#              the instances it creates run under it
#   --no-systemd  leave systemd alone: the daemon is started on first use instead
# What it did is listed in PREFIX/lib/veltrane/install.manifest, which scripts/uninstall.sh reads.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=""
prefix=/usr/local
root=/var/lib/veltrane
pam_dir=/etc/pam.d
unit_dir=""
admin=""
use_systemd=1

die() { echo "install: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --pam-dir) pam_dir=$2; shift 2 ;;
    --unit-dir) unit_dir=$2; shift 2 ;;
    --admin) admin=$2; shift 2 ;;
    --no-systemd) use_systemd=0; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) die "unknown argument $1" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "run as root"
if [ -z "$build" ]; then
  for b in "$repo/build/release" "$repo/build"; do
    [ -x "$b/bin/qvadmin" ] && { build=$b; break; }
  done
fi
[ -n "$build" ] && [ -d "$build/bin" ] || die "no build tree (give --build DIR)"
build=$(cd "$build" && pwd)
for p in "$prefix" "$root"; do
  case "$p" in /*) ;; *) die "$p: give an absolute path" ;; esac
done
prefix=${prefix%/}
root=${root%/}
[ -n "$root" ] || die "the platform root cannot be /"
[ -n "$unit_dir" ] || unit_dir=$prefix/lib/systemd/system

lib=$prefix/lib/veltrane
manifest=$lib/install.manifest
[ -e "$manifest" ] && die "already installed in $prefix (run scripts/uninstall.sh --prefix $prefix first)"

# The build's programs.
veltraned=$(find "$build" -type f -name veltraned -perm -u+x -path '*/daemon/*' | head -n 1)
[ -n "$veltraned" ] || die "no veltraned in $build"
for f in quvira qvadmin qvps.so quviramsg.dll qvctl qvregsvr; do
  [ -e "$build/bin/$f" ] || die "no $f in $build/bin"
done
find_tool() { find "$build/tools" -type f -name "$1" -perm -u+x | head -n 1; }
qvreg_src=$(find_tool qvreg)
qvsc_src=$(find_tool qvsc)
mailstore_src=$(find_tool mailstore)
[ -n "$qvreg_src" ] || die "no qvreg in $build/tools"

lib_made=()
d=$lib
while [ ! -d "$d" ]; do lib_made=("$d" "${lib_made[@]}"); d=$(dirname "$d"); done
for d in "${lib_made[@]}"; do mkdir -m 0755 "$d"; done
chmod 0755 "$lib"
: >"$manifest"
chmod 0644 "$manifest"
note() { printf '%s\n' "$*" >>"$manifest"; }
note "root $root"
for d in "${lib_made[@]}"; do note "dir $d"; done

# Folders made here are noted, so that the uninstall removes them when they are empty.
make_dir() {
  local d=$1 missing=()
  while [ ! -d "$d" ]; do missing=("$d" "${missing[@]}"); d=$(dirname "$d"); done
  for d in "${missing[@]}"; do
    mkdir -m 0755 "$d"
    note "dir $d"
  done
}
put() {  # put MODE SOURCE DEST; a file that was there already with the same content is kept
  local src
  src=$(readlink -f "$2")
  make_dir "$(dirname "$3")"
  if [ -f "$3" ] && cmp -s "$src" "$3"; then
    chmod "$1" "$3"
    return
  fi
  install -m "$1" "$src" "$3"
  note "file $3"
}

# Groups: the platform's administrators, and the accounts that open the embedded mail store.
for g in veltrane-admin veltrane-mail; do
  if ! getent group "$g" >/dev/null; then
    groupadd --system "$g"
    note "group $g"
  fi
done

put 0755 "$build/bin/quvira" "$lib/quvira"
put 0755 "$build/bin/qvadmin" "$lib/qvadmin"
put 0644 "$build/bin/qvps.so" "$lib/qvps.so"
put 0644 "$build/bin/quviramsg.dll" "$lib/quviramsg.dll"
put 0755 "$veltraned" "$prefix/sbin/veltraned"
put 0755 "$build/bin/qvctl" "$prefix/bin/qvctl"
put 0755 "$build/bin/qvregsvr" "$prefix/bin/qvregsvr"
put 0755 "$qvreg_src" "$prefix/bin/qvreg"
[ -n "$qvsc_src" ] && put 0755 "$qvsc_src" "$prefix/bin/qvsc"
[ -n "$mailstore_src" ] && put 0755 "$mailstore_src" "$prefix/bin/mailstore"

for f in "$repo"/platform/logon/pam.d/*; do
  [ -f "$f" ] || continue
  dest=$pam_dir/$(basename "$f")
  [ -e "$dest" ] && ! cmp -s "$f" "$dest" && die "$dest exists with other content"
  put 0644 "$f" "$dest"
done

# The daemon's unit, pointed at this prefix and root.
make_dir "$unit_dir"
unit=$unit_dir/veltraned.service
sed -e "s|^ExecStart=.*|ExecStart=$prefix/sbin/veltraned|" \
    -e "s|^Environment=VELTRANE_ROOT=.*|Environment=VELTRANE_ROOT=$root|" \
    "$repo/platform/scm/daemon/veltraned.service" >"$unit"
chmod 0644 "$unit"
note "file $unit"

# The platform root: root's, readable by all (the accounts of the instances read the registry
# and write their own folders under it).
if [ ! -d "$root" ]; then
  make_dir "$(dirname "$root")"
  mkdir -m 0755 "$root"
fi
chown root:root "$root"
chmod 0755 "$root"

export VELTRANE_ROOT=$root
export VELTRANE_SCM_DAEMON=$prefix/sbin/veltraned
if ((use_systemd)) && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  systemctl daemon-reload
  systemctl enable --now veltraned.service
  note "systemd veltraned.service"
fi

qvreg=$prefix/bin/qvreg
# COM registration: the mailbox program's classes and type library, the administrator's classes,
# application id and its own service, and the proxies and stubs of the interfaces.
"$lib/quvira" -RegServer || die "quvira -RegServer failed"
"$lib/qvadmin" -Service || die "qvadmin -Service failed"
"$prefix/bin/qvregsvr" "$lib/qvps.so" || die "registering qvps.so failed"

# The administrator's event texts.
"$qvreg" add 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quvira' \
  /v EventMessageFile /t REG_SZ /d "$lib/quviramsg.dll" /f >/dev/null

if [ -n "$admin" ]; then
  # A local account is written with its domain ".": the KX system's greeting names a domain, which
  # the greeting check compares with this value's.
  case "$admin" in *\\*|*@*) ;; *) admin=".\\$admin" ;; esac
  "$qvreg" add 'HKLM\Software\TARVIX\Veltrane' /v AdminAccount /t REG_SZ /d "$admin" /f >/dev/null
  user=${admin#*\\}
  if getent passwd "$user" >/dev/null && ! id -nG "$user" | tr ' ' '\n' | grep -qx veltrane-mail; then
    usermod -a -G veltrane-mail "$user"
    note "member veltrane-mail $user"
  fi
else
  echo "install: no --admin given: AdminAccount is not set, so nobody can log on to the administrator yet" >&2
fi

note "done"
echo "install: installed in $prefix with the platform root $root"
