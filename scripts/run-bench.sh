#!/usr/bin/env bash
# Runs every benchmark once; each prints its figures next to a baseline
# measured in the same run.
set -euo pipefail
build="${1:-build}"
shift || true
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
# Benchmarks that drive whole programs from outside.
for b in "$(dirname "$0")"/../bench/*.sh; do
  [ -f "$b" ] && [ -x "$b" ] || continue  # lib.sh is sourced, not run
  echo "== $(basename "$b" .sh)"
  "$b" "$build"
done
