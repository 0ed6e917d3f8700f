# shellcheck shell=bash
# What the benchmark scripts share. The sourcing script sets bench_name (the
# prefix of its messages) and korvel; waitFor reads its kStartWaitTenths and
# runWrk its threads, connections and seconds.
# shellcheck disable=SC2154

# Processes started by the script, ended on exit; the scratch folder goes too.
bench_pids=()

# Exits unless the named tools are installed and $korvel is runnable.
requireTools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: falta $tool (make deps)" >&2; exit 1; }
  done
  [ -x "$korvel" ] || { echo "$bench_name: no existe $korvel" >&2; exit 1; }
}

# Makes the scratch folder $tmp, removed on exit with the processes ended.
makeTmp() {
  tmp="$(mktemp -d)"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Signals every process before waiting for any, the latest started first.
cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    kill "${bench_pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    wait "${bench_pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}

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
  echo "$bench_name: $1 no responde" >&2
  return 1
}

# Korvel on loopback only, portal at the given port: no mDNS, no seeds, P2P
# on a random loopback port. Sets korvel_pid.
startKorvel() {
  KORVEL_SEMILLAS="" "$korvel" -datos "$tmp/datos" -http "127.0.0.1:$1" -puerto 0 -ip 127.0.0.1 \
    -sin-mdns -abrir=false >"$tmp/korvel.log" 2>&1 &
  korvel_pid=$!
  bench_pids+=("$korvel_pid")
}

# Nginx from its own prefix under $tmp/nginx, with $3 worker processes (1
# unless given; "auto" is one per core), default keep-alive, serving the
# folder $1 with default type $2 on a free port. Sets nginx_port and nginx_pid.
startNginx() {
  mkdir -p "$tmp/nginx"
  nginx_port="$(freePort)"
  cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes ${3:-1};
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
    root $1;
    default_type $2;
  }
}
EOF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  nginx_pid=$!
  bench_pids+=("$nginx_pid")
}

# Prints "req/s p99-in-ms requests" from wrk --latency output; fails on
# errors or non-2xx answers, which would make the figures meaningless.
runWrk() {
  local out
  out="$(wrk --latency -t "$threads" -c "$connections" -d "${seconds}s" "$@")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    echo "$bench_name: errores durante la carga" >&2
    return 1
  fi
  awk '
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v
    }
    END { printf "%.0f %.3f %d\n", rps, p99, n }' <<<"$out"
}
