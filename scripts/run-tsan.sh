#!/usr/bin/env bash
# Runs the p2p, node, names and mesh tests of a ThreadSanitizer build (the mesh
# tests start the same build's korvel executable). Every process writes its
# reports to one folder; any report, or any failed test, fails the run.
#   run-tsan.sh BUILD_DIR [ctest label regex]
set -uo pipefail
build="${1:-build-tsan}"
labels="${2:-^(p2p|node|names|mesh)$}"
here="$(cd "$(dirname "$0")/.." && pwd)"
reports="$(realpath -m "$build/tsan-reports")"
rm -rf "$reports"
mkdir -p "$reports"

export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4 halt_on_error=0 suppressions=$here/scripts/tsan.supp"
ctest --test-dir "$build" -L "$labels" --output-on-failure -j "$(nproc)" --timeout 900
status=$?

shopt -s nullglob
found=("$reports"/report*)
if ((${#found[@]})); then
  echo "ThreadSanitizer: ${#found[@]} report file(s) in $reports"
  for f in "${found[@]}"; do
    echo "== $f"
    head -n 60 "$f"
  done
  status=1
fi
exit $status
