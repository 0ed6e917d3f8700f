#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, each on its own corpus folder
# (seeded from tests/fuzz/corpus/<target> when present). Fails on any crash.
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${2:-30}"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$build/fuzz-corpus"
status=0
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  mkdir -p "$work/$name"
  seeds=()
  [ -d "$here/tests/fuzz/corpus/$name" ] && seeds=("$here/tests/fuzz/corpus/$name")
  echo "== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" 2>"$work/$name.log"; then
    tail -n 40 "$work/$name.log"
    status=1
  else
    tail -n 1 "$work/$name.log"
  fi
done
exit $status
