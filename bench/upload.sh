#!/usr/bin/env bash
# A big upload through POST /api/archivos (a multipart form sent by curl)
# to a real korvel, next to `cp` of the same file on the same disk, timed in
# the same run. The store flushes the blob to disk before it answers, so the
# copy is followed by `sync` and timed with it.
#
#   bench/upload.sh [build-dir]
#
# KORVEL_BIN and UPLOAD_BYTES (1 GiB) override the defaults.
set -euo pipefail
bench_name=upload
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

build="${1:-build}"
korvel="${KORVEL_BIN:-$build/korvel}"
bytes="${UPLOAD_BYTES:-1073741824}"
readonly kStartWaitTenths=400

requireTools curl ss sha256sum
makeTmp

now() { date +%s.%N; }
# Seconds between two readings of now, and the rate of $bytes in them.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v s="$1" -v n="$bytes" 'BEGIN { printf "%.1f", (s > 0 ? n / 1e6 / s : 0) }'; }

# Incompressible content, on disk before anything is timed.
file="$tmp/subida.bin"
head -c "$bytes" /dev/urandom >"$file"
expected="$(sha256sum "$file" | cut -d' ' -f1)"
sync

port="$(freePort)"
startKorvel "$port"
for ((i = 0; ; i++)); do
  grep -qs "Portal y API en" "$tmp/korvel.log" && break
  if ((i >= kStartWaitTenths)) || ! kill -0 "$korvel_pid" 2>/dev/null; then
    tail -20 "$tmp/korvel.log" >&2
    echo "upload: korvel no arrancó" >&2
    exit 1
  fi
  sleep 0.1
done
token="$(tr -d '[:space:]' <"$tmp/datos/api.token")"

start="$(now)"
cp "$file" "$tmp/copia.bin"
sync
cp_s="$(elapsed "$start" "$(now)")"

start="$(now)"
status="$(curl -sS -o "$tmp/respuesta.json" -w '%{http_code}' -H "X-Korvel-Token: $token" \
  -F "archivo=@$file" "http://127.0.0.1:$port/api/archivos")"
up_s="$(elapsed "$start" "$(now)")"
if [ "$status" != 200 ] || ! grep -q "\"$expected\"" "$tmp/respuesta.json"; then
  head -c 300 "$tmp/respuesta.json" >&2
  echo >&2
  echo "upload: POST /api/archivos respondió $status sin el hash $expected" >&2
  exit 1
fi
blob="$tmp/datos/bloques/${expected:0:2}/$expected"
[ "$(stat -c %s "$blob")" = "$bytes" ] || { echo "upload: el bloque guardado no mide $bytes bytes" >&2; exit 1; }

cp_rate="$(rate "$cp_s")"
up_rate="$(rate "$up_s")"
echo "upload of $bytes bytes: curl -F to POST /api/archivos, next to cp + sync on the same disk"
printf '%-16s %10s %10s\n' "" "seconds" "MB/s"
printf '%-16s %10s %10s\n' "korvel upload" "$up_s" "$up_rate"
printf '%-16s %10s %10s\n' "cp + sync" "$cp_s" "$cp_rate"
awk -v a="$up_rate" -v b="$cp_rate" 'BEGIN { printf "%-16s %10s %10.2f\n", "korvel/cp", "", (b > 0 ? a / b : 0) }'
