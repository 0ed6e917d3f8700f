#!/usr/bin/env bash
# Starts a node in a temporary folder with a domain and two mailboxes, and
# has mail_view.mjs send hostile HTML mail from one to the other and open
# each message's view in Chromium; then stops the node again.
# Usage: run_mail_view.sh KORVEL_EXE [NODE]
# Exit 77 (skipped) without the browser or playwright-core; both come from
# scripts/install-deps.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
korvel="${1:?usage: run_mail_view.sh KORVEL_EXE [NODE]}"
node="${2:-node}"
chromium="${CHROMIUM:-/usr/bin/chromium}"
domain=tiendaana.quintra
from="info@$domain"
to="lector@$domain"
kSkip=77
kStartSeconds=40
kRequestSeconds=30

if [ ! -x "$chromium" ]; then
  echo "SKIP: no Chromium at $chromium (scripts/install-deps.sh installs it)"
  exit "$kSkip"
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "SKIP: no playwright-core in $here/node_modules (scripts/install-deps.sh installs it)"
  exit "$kSkip"
fi
if [ ! -x "$korvel" ]; then
  echo "FAIL: no korvel executable at $korvel (build the target korvel)"
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-e2e-mail.XXXXXX")"
log="$work/korvel.log"
pid=""

stop_node() {
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "korvel did not stop within 10 s of SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
  pid=""
}
cleanup() {
  stop_node
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*"
  if [ -f "$log" ]; then
    echo "--- korvel log, last 40 lines"
    tail -n 40 "$log"
  fi
  exit 1
}

# POSTs JSON to the portal; fails unless it answers 201.
post_created() {
  local target="$1" body="$2" status
  status="$(curl -sS --noproxy '*' --max-time "$kRequestSeconds" -o "$work/answer.json" -w '%{http_code}' \
    -H "X-Korvel-Token: $token" -H 'Content-Type: application/json' --data "$body" \
    "http://127.0.0.1:$port$target")" || fail "POST $target: no answer"
  [ "$status" = 201 ] || fail "POST $target answered $status: $(head -c 400 "$work/answer.json")"
}

mkdir "$work/datos" "$work/sin-clamav"
# No virus scanner: the machine's own ClamAV has no say in this test.
# Port 0 for the portal: the node logs the port it got, so no other process
# can take it between choosing and binding.
KORVEL_CLAMAV_PATH="$work/sin-clamav" \
  "$korvel" -datos "$work/datos" -puerto 0 -http 127.0.0.1:0 -abrir=false -ip 127.0.0.1 -sin-mdns >"$log" 2>&1 &
pid=$!

port=""
deadline=$((SECONDS + kStartSeconds))
while [ -z "$port" ]; do
  kill -0 "$pid" 2>/dev/null || fail "korvel ended while starting"
  ((SECONDS < deadline)) || fail "the portal did not come up within $kStartSeconds s"
  port="$(sed -n 's|.*Portal y API en http://127\.0\.0\.1:\([0-9][0-9]*\)/.*pasarela:.*|\1|p' "$log" | head -n 1)"
  [ -n "$port" ] || sleep 0.2
done
echo "korvel pid $pid, portal http://127.0.0.1:$port/"

token="$(timeout 20 "$korvel" -datos "$work/datos" -token)" || fail "korvel -token failed"
[ -n "$token" ] || fail "korvel -token printed nothing"

# Mail between two boxes of one node is filed at once, as received mail.
post_created /api/dominios "{\"name\": \"$domain\"}"
post_created /api/mail/buzones "{\"local\": \"info\", \"domain\": \"$domain\"}"
post_created /api/mail/buzones "{\"local\": \"lector\", \"domain\": \"$domain\"}"
echo "mailboxes $from and $to"

browser_status=0
CHROMIUM="$chromium" KORVEL_TOKEN="$token" "$node" "$here/mail_view.mjs" "$port" "$from" "$to" || browser_status=$?
kill -0 "$pid" 2>/dev/null || fail "korvel ended during the browser checks"
[ "$browser_status" -eq 0 ] || fail "the browser checks failed (exit $browser_status)"
exit 0
