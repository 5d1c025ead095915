#!/usr/bin/env bash
# The main job: builds the mailbox service and runs one instance ("demo") in debug mode against
# the KX test peer. The peer greets the service, registers a telephone user that no Exchange
# connector serves yet (answered "unavailable"), and the service is stopped with SIGTERM.
# Shows what the peer received and the service's trace log.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quvira qvreg kxpeer_program

BUILD=build/release
QVREG=$BUILD/tools/regtool/qvreg
KXPEER=$BUILD/tests/kxpeer/kxpeer
PORT=${DEMO_PORT:-24900}

DEMO=$(mktemp -d /tmp/veltrane-demo-XXXXXX)
chmod 755 "$DEMO"
export VELTRANE_ROOT=$DEMO/root
export VELTRANE_LOCAL_DOMAIN=CORP
# The program writes its trace log beside its file: a copy of its own gives a fresh log.
mkdir -p "$DEMO/bin"
cp "$BUILD/quvira/service/quvira" "$DEMO/bin/quvira"

ACCOUNT=""
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "$ACCOUNT" ] && userdel -f "$ACCOUNT" >/dev/null 2>&1 || true
  rm -rf "$DEMO"
}
trap cleanup EXIT

echo "== instance settings (platform root $VELTRANE_ROOT)"
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane' /v LogEnabled /t REG_DWORD /d 1 /f
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane\Services\demo' /v Port /t REG_DWORD /d "$PORT" /f

# The greeting is checked against the administrator account with a real logon: a temporary
# local account stands in for it.
PASSWORD=""
if [ "$(id -u)" = 0 ]; then
  ACCOUNT=qvdemo$$
  PASSWORD=Qv$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  useradd -M -s /usr/sbin/nologin "$ACCOUNT"
  echo "$ACCOUNT:$PASSWORD" | chpasswd
else
  echo "(not root: no account can be made, the greeting will be refused)"
fi
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane' /v AdminAccount /t REG_SZ /d "CORP\\${ACCOUNT:-nobody}" /f
"$QVREG" query 'HKLM\Software\TARVIX\Veltrane' /s

echo "== quvira -Debug demo"
"$DEMO/bin/quvira" -Debug demo &
SERVICE_PID=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.05
done

echo "== KX test peer"
coproc PEER { "$KXPEER"; }
# ask <command> [<what to show of it>]
ask() {
  echo "> ${2:-$1}"
  echo "$1" >&"${PEER[1]}"
  local line
  while read -r line <&"${PEER[0]}"; do
    echo "  $line"
    case "$line" in ok | error*) break ;; esac
  done
}
read -r line <&"${PEER[0]}"
echo "  $line"
ask "connect $PORT"
ask "greet KX1 ${ACCOUNT:-nobody} CORP ${PASSWORD:-wrong}" "greet KX1 ${ACCOUNT:-nobody} CORP ********"
ask "wait 1 10000"
echo "> calls"
echo "calls" >&"${PEER[1]}"
UNIT=""
while read -r line <&"${PEER[0]}"; do
  echo "  $line"
  [ "$line" = ok ] && break
  case "$line" in *respondToGreeting*) UNIT=$(sed -n 's/.*unit=\([0-9]*\).*/\1/p' <<<"$line") ;; esac
done
ask "register ${UNIT:-0} user1 CORP%5Cuser1"
ask "wait 2 10000"
ask "calls"
ask "quit"
wait "$PEER_PID" 2>/dev/null || true

echo "== stopping the service (SIGTERM)"
kill -TERM "$SERVICE_PID"
STATUS=0
wait "$SERVICE_PID" || STATUS=$?
SERVICE_PID=""
echo "quvira exited with $STATUS"

echo "== trace log $DEMO/bin/vrel.log"
tr -d '\r' <"$DEMO/bin/vrel.log"
echo
