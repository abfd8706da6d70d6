#!/usr/bin/env bash
# What CI costs on a new machine: runs `.ci/run` as CI does (CI=true, a fresh clone of HEAD, no
# standard input) pinned to a few cores, first with empty caches (compile cache and lint cache in new
# folders), then in a second fresh clone with the caches the first run left, and prints the minutes
# of each step of both runs as a table.
#
#   scripts/ci-cost.sh [--busy] [CORES] [WORK]   (defaults: 0,1 and a new folder under /tmp)
#
# CORES is a taskset list; two cores is the smallest machine CI may have. The runs' output stays in
# WORK/cold.log and WORK/warm.log. A run that fails stops the script with its status.
# --busy keeps every other core of the machine loaded while the runs go on (stress-ng's processor
# and memory workers, installed when missing; one worker per core at twice the cores in all), as a
# shared host loads the machine CI is given: the runs then meet what a busy machine's caches, memory
# and disk give them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
busy=
if [ "${1:-}" = --busy ]; then
  busy=1
  shift
fi
cores=${1:-0,1}
work=${2:-$(mktemp -d /tmp/qv-ci-cost.XXXXXX)}
mkdir -p "$work"
export CCACHE_DIR="$work/ccache"
export QV_LINT_CACHE="$work/lint-cache"
rm -rf "$CCACHE_DIR" "$QV_LINT_CACHE"

run() {
  local name=$1 clone="$work/$1" started
  rm -rf "$clone"
  git clone --quiet "$root" "$clone"
  echo "ci-cost: $name run in $clone on cores $cores (log: $work/$name.log)"
  started=$(date +%s)
  if ! (cd "$clone" && CI=true taskset -c "$cores" bash .ci/run </dev/null >"$work/$name.log" 2>&1); then
    echo "ci-cost: the $name run failed; the end of its log:" >&2
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
  echo "ci-step: whole run: $(( $(date +%s) - started )) s" >>"$work/$name.log"
}

if [ -n "$busy" ]; then
  command -v stress-ng >/dev/null || bash "$root/scripts/install-deps.sh" cost
  # The cores outside CORES, as a taskset list.
  others=$(python3 -c '
import os, sys
def parse(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out
rest = sorted(os.sched_getaffinity(0) - parse(sys.argv[1]))
print(",".join(map(str, rest)))' "$cores")
  if [ -z "$others" ]; then
    echo "ci-cost: no core outside $cores to load" >&2
    exit 2
  fi
  count=$(( $(tr ',' '\n' <<<"$others" | wc -l) ))
  setsid taskset -c "$others" stress-ng --cpu "$count" --vm "$count" --vm-bytes 128M --timeout 0 \
    >"$work/stress.log" 2>&1 </dev/null &
  stress=$!
  trap 'kill -- -$stress 2>/dev/null || true' EXIT
  echo "ci-cost: loading cores $others ($((2 * count)) workers)"
fi

run cold
run warm

echo
echo "| step | cold | warm |"
echo "|---|---|---|"
awk '
  FNR == 1 { run = (FILENAME ~ /cold\.log$/) ? "cold" : "warm" }
  /^ci-step: .*: [0-9]+ s$/ {
    name = $0; sub(/^ci-step: /, "", name); sub(/: [0-9]+ s$/, "", name)
    seconds = $0; sub(/.*: /, "", seconds); sub(/ s$/, "", seconds)
    if (!(name in seen)) { order[++n] = name; seen[name] = 1 }
    took[run, name] = seconds
  }
  END {
    for (i = 1; i <= n; i++) {
      s = order[i]
      printf "| %s | %.1f min | %.1f min |\n", s, took["cold", s] / 60, took["warm", s] / 60
    }
  }' "$work/cold.log" "$work/warm.log"
echo
echo "cores $cores on $(nproc --all) of $(hostname)${busy:+, the other cores busy}; commit $(git -C "$root" rev-parse --short HEAD)"
