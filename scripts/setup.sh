#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing. Run as root (or with sudo available).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root to install: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || { echo "setup: apt-get update failed" >&2; exit 1; }
  if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "setup: FAILED to install one of: ${missing[*]}" >&2
    for p in "${missing[@]}"; do
      apt-cache show "$p" >/dev/null 2>&1 || echo "setup: package '$p' is not available from the configured sources" >&2
    done
    exit 1
  fi
fi

# PAM service files of the logon layer (installed when the layer provides them).
if [ -d "$here/../platform/logon/pam.d" ]; then
  for f in "$here"/../platform/logon/pam.d/*; do
    [ -f "$f" ] || continue
    dest=/etc/pam.d/$(basename "$f")
    if ! cmp -s "$f" "$dest" 2>/dev/null; then
      ${sudo:-} install -m 0644 "$f" "$dest"
    fi
  done
fi

# The group of the accounts that run mailbox-service instances: its members open the embedded
# mail store (VELTRANE_MAIL_GROUP names another).
if ! getent group veltrane-mail >/dev/null; then
  ${sudo:-} groupadd --system veltrane-mail || echo "setup: could not make the group veltrane-mail" >&2
fi
# The platform's administrators: root and the members of this group (VELTRANE_ADMIN_GROUP names
# another) have every right on services and pass the administrator checks.
if ! getent group veltrane-admin >/dev/null; then
  ${sudo:-} groupadd --system veltrane-admin || echo "setup: could not make the group veltrane-admin" >&2
fi
echo "setup: all packages present"
