#!/usr/bin/env bash
# The main job: builds the mailbox service and runs one instance ("demo") in debug mode against
# the KX test peer. The peer greets the service, registers a telephone user that no Exchange
# connector serves yet (answered "unavailable"), and the service is stopped with SIGTERM.
# Shows what the peer received, the service's trace log, and a verdict on both answers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quvira qvreg kxpeer_program

BUILD=build/release
QVREG=$BUILD/tools/regtool/qvreg
KXPEER=$BUILD/tests/kxpeer/kxpeer

# Something listening answers a connect: the first port from DEMO_PORT (default 24900) on that
# nothing answers is the instance's.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=${DEMO_PORT:-24900}
while listening "$PORT"; do PORT=$((PORT + 1)); done

DEMO=$(mktemp -d /tmp/veltrane-demo-XXXXXX)
chmod 755 "$DEMO"
export VELTRANE_ROOT=$DEMO/root
export VELTRANE_LOCAL_DOMAIN=CORP
# The program writes its trace log beside its file: a copy of its own gives a fresh log.
mkdir -p "$DEMO/bin"
cp "$BUILD/quvira/service/quvira" "$DEMO/bin/quvira"

ACCOUNT=""
SERVICE_PID=""
PEER_PID=""
cleanup() {
  for pid in $SERVICE_PID $PEER_PID; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  [ -z "$ACCOUNT" ] || userdel -f "$ACCOUNT" >/dev/null 2>&1 || true
  rm -rf "$DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

echo "== instance settings (platform root $VELTRANE_ROOT)"
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane' /v LogEnabled /t REG_DWORD /d 1 /f
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane\Services\demo' /v Port /t REG_DWORD /d "$PORT" /f

# The greeting is checked against the administrator account with a real logon: a temporary
# local account stands in for it.
LOGIN=nobody
PASSWORD=wrong
if [ "$(id -u)" = 0 ]; then
  LOGIN=qvdemo$$
  PASSWORD=Qv$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  useradd -M -s /usr/sbin/nologin "$LOGIN" || fail "cannot make the local account $LOGIN"
  ACCOUNT=$LOGIN
  echo "$ACCOUNT:$PASSWORD" | chpasswd
else
  echo "(not root: no account can be made, the greeting will be refused)"
fi
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane' /v AdminAccount /t REG_SZ /d "CORP\\$LOGIN" /f
"$QVREG" query 'HKLM\Software\TARVIX\Veltrane' /s

echo "== quvira -Debug demo (port $PORT)"
"$DEMO/bin/quvira" -Debug demo &
SERVICE_PID=$!
for _ in $(seq 1 200); do
  listening "$PORT" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "quvira ended before it listened"
  sleep 0.05
done
listening "$PORT" || fail "quvira does not listen on port $PORT"

echo "== KX test peer"
coproc PEER { "$KXPEER"; }
IN=${PEER[1]}
OUT=${PEER[0]}
SEEN=""
# ask <command> [<what to show of it>]: prints the peer's answer lines and keeps them in SEEN.
ask() {
  echo "> ${2:-$1}"
  echo "$1" >&"$IN"
  local line
  while read -r line <&"$OUT"; do
    echo "  $line"
    SEEN+="$line"$'\n'
    case "$line" in ok | error*) return ;; esac
  done
  fail "the KX test peer ended"
}
read -r line <&"$OUT" || fail "the KX test peer did not start"
echo "  $line"
ask "connect $PORT"
ask "greet KX1 $LOGIN CORP $PASSWORD" "greet KX1 $LOGIN CORP ********"
ask "wait 1 10000"
ask "calls"
UNIT=$(sed -n 's/.*respondToGreeting.* unit=\([0-9]*\).*/\1/p;T;q' <<<"$SEEN")
ask "register ${UNIT:-0} user1 CORP%5Cuser1"
ask "wait 2 10000"
ask "calls"
ask "quit"
wait "$PEER_PID" 2>/dev/null || true
PEER_PID=""

echo "== stopping the service (SIGTERM)"
kill -TERM "$SERVICE_PID" 2>/dev/null || echo "(quvira had ended already)"
STATUS=0
wait "$SERVICE_PID" || STATUS=$?
SERVICE_PID=""
echo "quvira exited with $STATUS"

echo "== trace log $DEMO/bin/vrel.log"
tr -d '\r' <"$DEMO/bin/vrel.log"
echo

echo "== result"
[ -n "$ACCOUNT" ] || fail "the greeting was refused: run as root, so that a local account can stand in"
grep -q 'respondToGreeting.* status=0' <<<"$SEEN" || fail "the greeting was not accepted"
grep -q 'userUnavailable.*user1' <<<"$SEEN" || fail "the registration of user1 was not answered unavailable"
[ "$STATUS" = 0 ] || fail "quvira exited with $STATUS"
echo "demo: OK: greeting accepted, user1 answered unavailable, quvira stopped cleanly"
