#!/usr/bin/env bash
# Requests/s and p99 latency of one 4 KiB file of a published site fetched
# through the site gateway (Host: NAME.localhost, keep-alive connections),
# next to nginx serving the same file with the same load, measured in the
# same run, the two taking turns. Then, when perf is installed, a short
# profile of the node under the same load.
#
#   bench/gateway_http.sh [build-dir]
#
# KORVEL_BIN, BENCH_SECONDS, BENCH_ROUNDS, BENCH_THREADS, BENCH_CONNECTIONS
# and BENCH_PROFILE_SECONDS (0 skips the profile) override the defaults.
set -euo pipefail
shopt -s inherit_errexit
bench_name=gateway_http
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

build="${1:-build}"
korvel="${KORVEL_BIN:-$build/korvel}"
seconds="${BENCH_SECONDS:-10}"
rounds="${BENCH_ROUNDS:-2}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-32}"
profile_seconds="${BENCH_PROFILE_SECONDS:-6}"
readonly kStartWaitTenths=100
readonly kFileBytes=4096
readonly kSite=bench
readonly kTargetRatio=0.80
readonly kProfileHz=499
readonly kProfileStackBytes=16384
readonly kProfileTop=25
readonly kCountedEvents="raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_sendmsg,\
syscalls:sys_enter_recvmsg,syscalls:sys_enter_newfstatat,syscalls:sys_enter_openat,syscalls:sys_enter_close,\
syscalls:sys_enter_epoll_wait,context-switches"

requireTools wrk nginx curl ss
makeTmp

# CPU time the given processes, all their threads, have used so far, in clock ticks.
cpuTicks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# One measured run: "req/s p99-in-ms requests cpu-ticks" for the processes
# given before "--", loading the wrk arguments after it.
measure() {
  local pids=() before after figures
  while [ "$1" != -- ]; do
    pids+=("$1")
    shift
  done
  shift
  before="$(cpuTicks "${pids[@]}")"
  figures="$(runWrk "$@")" || return 1
  after="$(cpuTicks "${pids[@]}")"
  echo "$figures $((after - before))"
}

# The site: an index and the 4 KiB file under test, readable by nginx's
# worker too, which may run as another user.
mkdir -p "$tmp/www"
echo '<!doctype html><title>bench</title>' >"$tmp/www/index.html"
head -c "$kFileBytes" /dev/urandom >"$tmp/www/f4k.bin"
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/index.html" "$tmp/www/f4k.bin"

korvel_port="$(freePort)"
startKorvel "$korvel_port"
waitFor "http://127.0.0.1:$korvel_port/api/estado"
token="$("$korvel" -datos "$tmp/datos" -token | tr -d '[:space:]')"
status="$(curl -s -o "$tmp/publish.json" -w '%{http_code}' -H "X-Korvel-Token: $token" \
  -H 'Content-Type: application/json' -d "{\"name\":\"$kSite\",\"dir\":\"$tmp/www\"}" \
  "http://127.0.0.1:$korvel_port/api/webs")"
[ "$status" = 201 ] || { echo "gateway_http: publicar respondió $status: $(cat "$tmp/publish.json")" >&2; exit 1; }

host="$kSite.localhost:$korvel_port"
url="http://127.0.0.1:$korvel_port/f4k.bin"
status="$(curl -s -o "$tmp/got.bin" -w '%{http_code}' -H "Host: $host" "$url")"
if [ "$status" != 200 ] || ! cmp -s "$tmp/got.bin" "$tmp/www/f4k.bin"; then
  echo "gateway_http: la pasarela respondió $status con otro contenido" >&2
  exit 1
fi

# One worker per core, as the portal runs one loop per core.
startNginx "$tmp/www" application/octet-stream auto
nginx_url="http://127.0.0.1:$nginx_port/f4k.bin"
waitFor "$nginx_url"

# The master and its worker, whose CPU time counts for nginx.
read -ra nginx_pids <<<"$nginx_pid $(cat "/proc/$nginx_pid/task/$nginx_pid/children")"

echo "GET /f4k.bin ($kFileBytes bytes) of a published site through the gateway (Host: $kSite.localhost);" \
  "wrk -t$threads -c$connections -d${seconds}s, keep-alive, $rounds rounds each, taking turns"
# Rounds alternate so that drift in the machine's load falls on both alike.
ours_all=""
theirs_all=""
for ((r = 0; r < rounds; r++)); do
  ours_all+="$(measure "$korvel_pid" -- -H "Host: $host" "$url")"$'\n'
  theirs_all+="$(measure "${nginx_pids[@]}" -- "$nginx_url")"$'\n'
done
# Each round's req/s, then the mean req/s, the mean p99 and the CPU time the
# server spent per request over all rounds.
summary() {
  awk -v hz="$(getconf CLK_TCK)" '
    NF { rounds = rounds sep $1; sep = " / "; r += $1; p += $2; req += $3; ticks += $4; n++ }
    END { printf "%.0f %.3f %.1f %s\n", r / n, p / n, ticks * 1e6 / hz / req, rounds }'
}
read -r ours_rps ours_p99 ours_cpu ours_rounds <<<"$(summary <<<"$ours_all")"
read -r nginx_rps nginx_p99 nginx_cpu nginx_rounds <<<"$(summary <<<"$theirs_all")"

printf '%-13s %12s %12s %16s   %s\n' "" "req/s" "p99 (ms)" "CPU us/req" "req/s by round"
printf '%-13s %12s %12s %16s   %s\n' gateway "$ours_rps" "$ours_p99" "$ours_cpu" "$ours_rounds"
printf '%-13s %12s %12s %16s   %s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_cpu" "$nginx_rounds"
awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" -v e="$ours_cpu" -v f="$nginx_cpu" \
  -v t="$kTargetRatio" 'BEGIN {
    printf "%-13s %12.2f %12.2f %16.2f   (req/s target >= %.2f)\n", "gateway/nginx", a / b, (d > 0 ? c / d : 0),
      (f > 0 ? e / f : 0), t }'

# Where the node's time goes under the same load, sampled in a run of its
# own so that sampling does not weigh on the figures above. DWARF call
# chains, as the build keeps no frame pointers; --no-inline, as resolving
# inlined frames through addr2line takes minutes.
[ "$profile_seconds" -gt 0 ] || exit 0
if ! command -v perf >/dev/null; then
  echo "gateway_http: sin perf no hay perfil (apt-get install -y linux-perf)"
  exit 0
fi
# Counted over the whole load (perf stat waits for wrk), sampled over its
# middle; the counts may be refused where tracepoints are not readable.
ticks_before="$(cpuTicks "$korvel_pid")"
perf stat -x, -o "$tmp/counts.csv" -e "$kCountedEvents" -p "$korvel_pid" -- \
  wrk -t "$threads" -c "$connections" -d "$((profile_seconds + 2))s" -H "Host: $host" "$url" >"$tmp/profile-wrk.txt" \
  2>"$tmp/counts.log" &
load_pid=$!
bench_pids+=("$load_pid")
sleep 1
recorded=true
perf record -q -F "$kProfileHz" --call-graph "dwarf,$kProfileStackBytes" -o "$tmp/perf.data" -p "$korvel_pid" \
  -- sleep "$profile_seconds" >"$tmp/perf.log" 2>&1 || recorded=false
counted=true
wait "$load_pid" || counted=false
ticks_used=$(($(cpuTicks "$korvel_pid") - ticks_before))
if ! $recorded; then
  echo "gateway_http: perf record falló: $(tail -1 "$tmp/perf.log")"
  exit 0
fi
# perf's table without its comments or thread entry points, only the lines
# matching $want, cut to fit; awk reads to the end, so no writer dies of a
# closed pipe.
report() {
  perf report -i "$tmp/perf.data" --stdio --no-inline -g none "$@" 2>/dev/null |
    awk -v top="$kProfileTop" -v want="${want:-.}" '
      !/^#/ && NF && !/_State_impl/ && $0 ~ want && ++n <= top {
        line = substr($0, 1, 150); sub(/[ \t]+$/, "", line); print line
      }'
}
echo
echo "Profile of korvel, ${profile_seconds}s under the same load (perf, ${kProfileHz} Hz):"
# Well under one CPU means the node waits rather than works.
awk -v t="$ticks_used" -v hz="$(getconf CLK_TCK)" -v s="$((profile_seconds + 2))" \
  'BEGIN { printf "-- korvel kept %.2f CPUs busy under this load\n", t / hz / s }'
if $counted && requests="$(awk '/ requests in / { print $1 }' "$tmp/profile-wrk.txt")" && [ -n "$requests" ]; then
  echo "-- per request ($requests requests): syscalls, and the busiest of them; context switches"
  awk -F, -v n="$requests" '
    $3 ~ /sys_enter|context-switches/ && $1 ~ /^[0-9]+$/ {
      name = $3; sub(/.*:(sys_enter_)?/, "", name); if (name == "sys_enter") name = "all syscalls"
      printf "    %-18s %6.2f\n", name, $1 / n
    }' "$tmp/counts.csv"
else
  echo "gateway_http: sin cuentas por petición: $(tail -1 "$tmp/counts.log")"
fi
echo "-- self time by object"
report --no-children --sort dso --percent-limit 0.5
echo "-- self time by function"
report --no-children --sort dso,symbol
echo "-- korvel's functions with what they call (a coroutine only up to its first suspension)"
want='] korvel::' report --children --sort symbol --percent-limit 0.5
