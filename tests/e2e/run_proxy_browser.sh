#!/usr/bin/env bash
# Two nodes on loopback, "ana" and "bea", connected to each other: Ana
# publishes ./site as "prueba", and Chromium, given Bea's auto-config script,
# opens http://prueba.korvel/ through Bea, who fetches it from Ana over the
# mesh (proxy_browser.mjs). Both nodes are stopped again.
# Usage: run_proxy_browser.sh KORVEL_EXE [NODE]
# Exit 77 (skipped) without the browser or playwright-core; both come from
# scripts/install-deps.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
korvel="${1:?usage: run_proxy_browser.sh KORVEL_EXE [NODE]}"
node="${2:-node}"
chromium="${CHROMIUM:-/usr/bin/chromium}"
site=prueba
kSkip=77
kStartSeconds=40
# Until Bea's resolver finds the name Ana has just registered.
kResolveSeconds=30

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

work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-e2e-proxy.XXXXXX")"
pid_ana=""
pid_bea=""

# Stops one node by pid: SIGTERM, then SIGKILL after 10 s.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "korvel $pid did not stop within 10 s of SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$pid_bea"
  stop_pid "$pid_ana"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# To stderr, so that a failure inside $(...) still shows; the failed
# substitution then ends the script through set -e.
fail() {
  {
    echo "FAIL: $*"
    for who in ana bea; do
      if [ -f "$work/$who.log" ]; then
        echo "--- $who's log, last 40 lines"
        tail -n 40 "$work/$who.log"
      fi
    done
  } >&2
  exit 1
}

# Port 0 for the portal: the node logs the port it got, so no other process
# can take it between choosing and binding.
launch() {
  local who="$1"
  mkdir "$work/$who"
  "$korvel" -datos "$work/$who" -puerto 0 -http 127.0.0.1:0 -abrir=false -ip 127.0.0.1 -sin-mdns -alias "$who" \
    >"$work/$who.log" 2>&1 &
}

# Prints the portal port the node logged, waiting for it.
portal_port() {
  local who="$1" pid="$2" port=""
  local deadline=$((SECONDS + kStartSeconds))
  while [ -z "$port" ]; do
    kill -0 "$pid" 2>/dev/null || fail "$who's korvel ended while starting"
    ((SECONDS < deadline)) || fail "$who's portal did not come up within $kStartSeconds s"
    port="$(sed -n 's|.*Portal y API en http://127\.0\.0\.1:\([0-9][0-9]*\)/.*pasarela:.*|\1|p' "$work/$who.log" | head -n 1)"
    [ -n "$port" ] || sleep 0.2
  done
  echo "$port"
}

token_of() {
  local who="$1" token
  token="$(timeout 20 "$korvel" -datos "$work/$who" -token)" || fail "korvel -token failed for $who"
  [ -n "$token" ] || fail "korvel -token printed nothing for $who"
  echo "$token"
}

# A JSON field of a file, as text.
field() {
  "$node" -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(String(r[process.argv[2]] ?? ""))' "$1" "$2"
}

mkdir "$work/site-copy"
# A copy, so that nothing the node does to its source can touch the tree.
cp -R "$here/site/." "$work/site-copy"

launch ana
pid_ana=$!
launch bea
pid_bea=$!
port_ana="$(portal_port ana "$pid_ana")"
port_bea="$(portal_port bea "$pid_bea")"
token_ana="$(token_of ana)"
token_bea="$(token_of bea)"
peer_ana="$(sed -n 's|.*PeerID \([1-9A-HJ-NP-Za-km-z][1-9A-HJ-NP-Za-km-z]*\) .*|\1|p' "$work/ana.log" | head -n 1)"
addr_ana="$(sed -n 's|.*escuchando en \(/ip4/127\.0\.0\.1/tcp/[0-9][0-9]*/p2p/[1-9A-HJ-NP-Za-km-z]*\)$|\1|p' "$work/ana.log" | head -n 1)"
if [ -z "$peer_ana" ] || [ -z "$addr_ana" ]; then fail "ana's log gives no PeerID or TCP address"; fi
echo "ana pid $pid_ana, portal http://127.0.0.1:$port_ana/, $addr_ana"
echo "bea pid $pid_bea, portal http://127.0.0.1:$port_bea/"

status="$(curl -sS --noproxy '*' --max-time 40 -o "$work/connect.json" -w '%{http_code}' \
  -H "X-Korvel-Token: $token_bea" -H 'Content-Type: application/json' \
  --data "{\"addr\": \"$addr_ana\"}" \
  "http://127.0.0.1:$port_bea/api/pares/conectar")" || fail "POST /api/pares/conectar: no answer"
[ "$status" = 200 ] || fail "bea could not connect to ana: $status $(head -c 400 "$work/connect.json")"
echo "bea connected to ana"

status="$(curl -sS --noproxy '*' --max-time 60 -o "$work/publish.json" -w '%{http_code}' \
  -H "X-Korvel-Token: $token_ana" -H 'Content-Type: application/json' \
  --data "{\"name\": \"$site\", \"dir\": \"$work/site-copy\"}" \
  "http://127.0.0.1:$port_ana/api/webs")" || fail "POST /api/webs: no answer"
[ "$status" = 201 ] || fail "POST /api/webs answered $status: $(head -c 400 "$work/publish.json")"
url="$(field "$work/publish.json" url)" || fail "POST /api/webs answered no JSON: $(head -c 400 "$work/publish.json")"
want="http://$site.korvel.localhost:$port_ana/"
[ "$url" = "$want" ] || fail "POST /api/webs gave the address \"$url\", expected \"$want\""
echo "ana published $site: $url"

# Bea must know the name before the browser asks her for it; this waits on
# her resolver through the API, not through the proxy under test.
deadline=$((SECONDS + kResolveSeconds))
while :; do
  status="$(curl -sS --noproxy '*' --max-time 20 -o "$work/resolve.json" -w '%{http_code}' \
    -H "X-Korvel-Token: $token_bea" \
    "http://127.0.0.1:$port_bea/api/dominios/resolver?nombre=$site.korvel")" || status=000
  [ "$status" = 200 ] && break
  ((SECONDS < deadline)) || fail "bea did not resolve $site.korvel within $kResolveSeconds s: $status $(head -c 400 "$work/resolve.json" 2>/dev/null)"
  sleep 0.5
done
echo "bea resolves $site.korvel"

browser_status=0
CHROMIUM="$chromium" "$node" "$here/proxy_browser.mjs" "$port_bea" "$site" "$peer_ana" || browser_status=$?
kill -0 "$pid_ana" 2>/dev/null || fail "ana's korvel ended during the browser checks"
kill -0 "$pid_bea" 2>/dev/null || fail "bea's korvel ended during the browser checks"
[ "$browser_status" -eq 0 ] || fail "the browser checks failed (exit $browser_status)"
exit 0
