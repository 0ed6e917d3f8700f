#!/usr/bin/env bash
# Requests/s and p99 latency of GET /api/estado (with the API token, on
# keep-alive connections) against a real korvel, next to nginx serving a
# static file of the same size with the same load, measured in the same run.
#
#   bench/portal_http.sh [build-dir]
#
# KORVEL_BIN, BENCH_SECONDS, BENCH_THREADS and BENCH_CONNECTIONS override the
# defaults.
set -euo pipefail
bench_name=portal_http
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

build="${1:-build}"
korvel="${KORVEL_BIN:-$build/korvel}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-32}"
readonly kStartWaitTenths=100

requireTools wrk nginx curl ss
makeTmp

korvel_port="$(freePort)"
startKorvel "$korvel_port"
url="http://127.0.0.1:$korvel_port/api/estado"
waitFor "$url"
token="$(tr -d '[:space:]' <"$tmp/datos/api.token")"
status="$(curl -s -o "$tmp/estado.json" -w '%{http_code}' -H "X-Korvel-Token: $token" "$url")"
[ "$status" = 200 ] || { echo "portal_http: /api/estado respondió $status" >&2; exit 1; }
reply_bytes="$(wc -c <"$tmp/estado.json")"

# Nginx's worker may run as another user, so the files it serves are
# readable by all.
mkdir -p "$tmp/nginx/www"
head -c "$reply_bytes" /dev/zero | tr '\0' 'x' >"$tmp/nginx/www/estado.json"
chmod 755 "$tmp" "$tmp/nginx" "$tmp/nginx/www"
# One worker per core, as the portal runs one loop per core.
startNginx "$tmp/nginx/www" application/json auto
waitFor "http://127.0.0.1:$nginx_port/estado.json"

echo "GET /api/estado: $reply_bytes bytes; wrk -t$threads -c$connections -d${seconds}s, keep-alive"
ours="$(runWrk -H "X-Korvel-Token: $token" "$url")"
theirs="$(runWrk "http://127.0.0.1:$nginx_port/estado.json")"
read -r ours_rps ours_p99 _ <<<"$ours"
read -r nginx_rps nginx_p99 _ <<<"$theirs"

printf '%-10s %12s %12s\n' "" "req/s" "p99 (ms)"
printf '%-10s %12s %12s\n' korvel "$ours_rps" "$ours_p99"
printf '%-10s %12s %12s\n' nginx "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" \
  'BEGIN { printf "%-10s %12.2f %12.2f\n", "korvel/nginx", a / b, (d > 0 ? c / d : 0) }'
