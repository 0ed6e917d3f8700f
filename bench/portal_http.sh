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

build="${1:-build}"
korvel="${KORVEL_BIN:-$build/korvel}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-32}"
readonly kStartWaitTenths=100

for tool in wrk nginx curl ss; do
  command -v "$tool" >/dev/null || { echo "portal_http: falta $tool (make deps)" >&2; exit 1; }
done
[ -x "$korvel" ] || { echo "portal_http: no existe $korvel" >&2; exit 1; }

tmp="$(mktemp -d)"
korvel_pid=""
nginx_pid=""
cleanup() {
  for pid in $korvel_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $korvel_pid $nginx_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nobody listens on right now.
freePort() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
    [ -z "$(ss -ltnH "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# Waits until the URL answers (any status), or gives up.
waitFor() {
  local i
  for ((i = 0; i < kStartWaitTenths; i++)); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "portal_http: $1 no responde" >&2
  return 1
}

# Prints "req/s p99-in-ms" from wrk --latency output; fails on errors or
# non-2xx answers, which would make the figures meaningless.
runWrk() {
  local out
  out="$(wrk --latency -t "$threads" -c "$connections" -d "${seconds}s" "$@")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    echo "portal_http: errores durante la carga" >&2
    return 1
  fi
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v
    }
    END { printf "%.0f %.3f\n", rps, p99 }' <<<"$out"
}

# Korvel on loopback only: no mDNS, no seeds, P2P on a random loopback port.
korvel_port="$(freePort)"
KORVEL_SEMILLAS="" "$korvel" -datos "$tmp/datos" -http "127.0.0.1:$korvel_port" -puerto 0 -ip 127.0.0.1 \
  -sin-mdns -abrir=false >"$tmp/korvel.log" 2>&1 &
korvel_pid=$!
url="http://127.0.0.1:$korvel_port/api/estado"
waitFor "$url"
token="$(tr -d '[:space:]' <"$tmp/datos/api.token")"
status="$(curl -s -o "$tmp/estado.json" -w '%{http_code}' -H "X-Korvel-Token: $token" "$url")"
[ "$status" = 200 ] || { echo "portal_http: /api/estado respondió $status" >&2; exit 1; }
reply_bytes="$(wc -c <"$tmp/estado.json")"

# Nginx from its own prefix; the worker may run as another user, so the
# files it serves are readable by all.
mkdir -p "$tmp/nginx/www"
head -c "$reply_bytes" /dev/zero | tr '\0' 'x' >"$tmp/nginx/www/estado.json"
chmod 755 "$tmp" "$tmp/nginx" "$tmp/nginx/www"
nginx_port="$(freePort)"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
    default_type application/json;
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
waitFor "http://127.0.0.1:$nginx_port/estado.json"

echo "GET /api/estado: $reply_bytes bytes; wrk -t$threads -c$connections -d${seconds}s, keep-alive"
ours="$(runWrk -H "X-Korvel-Token: $token" "$url")"
theirs="$(runWrk "http://127.0.0.1:$nginx_port/estado.json")"
read -r ours_rps ours_p99 <<<"$ours"
read -r nginx_rps nginx_p99 <<<"$theirs"

printf '%-10s %12s %12s\n' "" "req/s" "p99 (ms)"
printf '%-10s %12s %12s\n' korvel "$ours_rps" "$ours_p99"
printf '%-10s %12s %12s\n' nginx "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" \
  'BEGIN { printf "%-10s %12.2f %12.2f\n", "korvel/nginx", a / b, (d > 0 ? c / d : 0) }'
