#!/usr/bin/env bash
# The main job: builds the mailbox service and runs one instance ("demo") in debug mode against
# the KX test peer, with one MAPI profile on the embedded mail store. The peer greets the service
# and registers two telephone users: ann, who has a mailbox (answered available), and user1, who
# has none (answered unavailable, not found). The peer then lists a voice mail and a fax for ann
# and serves their data when the service asks; both arrive in ann's mailbox (the voice mail as a
# 16-bit PCM WAV). Ann reads the voice mail and moves the fax to Deleted Items with the mailstore
# tool, as her mail client would, and the peer hears both; the service is stopped with SIGTERM.
# Shows what the peer received, the service's trace log, and a verdict on the answers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quvira qvreg kxpeer_program mailstore_cli

BUILD=build/release
QVREG=$BUILD/tools/regtool/qvreg
KXPEER=$BUILD/tests/kxpeer/kxpeer
MAILSTORE=$BUILD/tools/mailstore/mailstore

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

echo "== mail store: server EXSRV1, the service's own mailbox and ann's; profile Voice"
"$MAILSTORE" add-server EXSRV1
"$MAILSTORE" add-account --server EXSRV1 --account 'CORP\qvsvc' --smtp qvsvc@corp.example --name 'Voice Service' --admin
"$MAILSTORE" add-account --server EXSRV1 --account 'CORP\ann' --smtp ann@corp.example --name 'Ann Archer'
"$MAILSTORE" add-profile Voice EXSRV1 'CORP\qvsvc'
"$MAILSTORE" servers

echo "== instance settings (platform root $VELTRANE_ROOT)"
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane' /v LogEnabled /t REG_DWORD /d 1 /f
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane\Services\demo' /v Port /t REG_DWORD /d "$PORT" /f
"$QVREG" add 'HKLM\Software\TARVIX\Veltrane\Services\demo\Profiles\Voice' /v Server /t REG_SZ /d EXSRV1 /f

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
# The answer and the profile's state (log event 11: logged on).
ask "wait 2 10000"
ask "calls"
UNIT=$(sed -n 's/.*respondToGreeting.* unit=\([0-9]*\).*/\1/p;T;q' <<<"$SEEN")
ask "register ${UNIT:-0} 201 CORP%5Cann"
ask "register ${UNIT:-0} user1 CORP%5Cuser1"
ask "wait 4 20000"
ask "calls"

# await_call <pattern> <what>: asks the peer for the calls it received until one matches (up to 30 s).
await_call() {
  echo "  (waiting until $2)"
  local line
  for _ in $(seq 1 300); do
    echo "calls" >&"$IN"
    while read -r line <&"$OUT"; do
      case "$line" in ok | error*) break ;; esac
      # The voice files' blocks are kept but not shown, one line each would drown the rest.
      case "$line" in *" recv_block "*) ;; *) echo "  $line" ;; esac
      SEEN+="$line"$'\n'
    done
    grep -q -- "$1" <<<"$SEEN" && return
    sleep 0.1
  done
  fail "$2: not seen"
}

echo "== ann's voice mails: the KX system lists voice mail 41 and fax 42, never delivered before"
command -v sox >/dev/null || fail "sox is needed to record the voice mail"
sox -n -r 8000 -c 1 -e mu-law -b 8 "$DEMO/41.wav" synth 2 sine 440 vol 0.5
head -c 20000 /dev/urandom >"$DEMO/42.tif"
echo "voice mail 41: $(soxi -e "$DEMO/41.wav"), $(soxi -b "$DEMO/41.wav") bits, $(soxi -d "$DEMO/41.wav")"
ask "file /voice/41.wav $DEMO/41.wav"
ask "file /voice/42.tif $DEMO/42.tif"
ask "mailinfo ${UNIT:-0} 201 41:1:1:0 42:1:1:0"
ask "nomore ${UNIT:-0} 201"
await_call 'requestVoiceData.* mail=42' "the service asks for the data of both"
ask "voicedata ${UNIT:-0} 201 41 0 /voice/41.wav Voice%20mail%20from%20305 Left%20at%209:02 $(date +%s)"
ask "voicedata ${UNIT:-0} 201 42 16 /voice/42.tif Fax%20from%20306 Two%20pages $(date +%s)"
await_call 'updateVoiceMailInfo.* 42:1:0:1' "both messages exist in ann's mailbox (state 0 with its user data)"

echo "== ann's Inbox, as her mail client shows it"
LIST=$("$MAILSTORE" list ann@corp.example)
echo "$LIST"
N41=$(sed -n 's/^\([0-9]*\)\t.*\[voice mail 41\].*/\1/p' <<<"$LIST")
N42=$(sed -n 's/^\([0-9]*\)\t.*\[voice mail 42\].*/\1/p' <<<"$LIST")
[ -n "$N41" ] && [ -n "$N42" ] || fail "the voice mail and the fax are not both in ann's Inbox"
"$MAILSTORE" show ann@corp.example Inbox "$N41"
"$MAILSTORE" save-attachment ann@corp.example Inbox "$N41" "$DEMO/saved.wav"
WAV_FORMAT="$(soxi -e "$DEMO/saved.wav"), $(soxi -b "$DEMO/saved.wav") bits"
echo "the attachment of voice mail 41: $WAV_FORMAT, $(soxi -d "$DEMO/saved.wav")"

echo "== ann reads the voice mail and moves the fax to Deleted Items"
"$MAILSTORE" read ann@corp.example Inbox "$N41"
await_call 'updateVoiceMailInfo.* 41:1:2:' "the KX system hears that 41 is read (state 2)"
"$MAILSTORE" trash ann@corp.example Inbox "$N42"
await_call 'updateVoiceMailInfo.* 42:1:3:' "the KX system hears that 42 is deleted (state 3)"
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
grep -q 'userRegistered.* user=201' <<<"$SEEN" || fail "the registration of ann (201) was not answered available"
grep -q 'userUnavailable.* user=user1 reason=1' <<<"$SEEN" || fail "the registration of user1 was not answered unavailable (not found)"
[ "$WAV_FORMAT" = "Signed Integer PCM, 16 bits" ] || fail "the voice mail's attachment is $WAV_FORMAT, not 16-bit PCM"
[ "$STATUS" = 0 ] || fail "quvira exited with $STATUS"
echo "demo: OK: greeting accepted, ann (201) answered available, user1 unavailable (not found)"
echo "demo: OK: voice mail 41 and fax 42 delivered to ann's mailbox (the WAV as 16-bit PCM)"
echo "demo: OK: ann's read (41) and delete (42) reached the KX system; quvira stopped cleanly"
