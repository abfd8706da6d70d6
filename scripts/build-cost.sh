#!/usr/bin/env bash
# What the last build in a build folder cost, from ninja's log: the sum of all steps in CPU-minutes,
# the slowest steps and the largest test programs.
#
#   scripts/build-cost.sh [BUILD_DIR] [SLOWEST]      (defaults: build, 5)
#
# For the cost of a clean build, build from nothing with the compile cache off first:
#   rm -rf build && CCACHE_DISABLE=1 make build && scripts/build-cost.sh
set -euo pipefail

dir=${1:-build}
slowest=${2:-5}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "build-cost: no $log (build first)" >&2; exit 1; }

# Lines are "start end mtime output hash" in milliseconds; a step rebuilt later appears again, and only
# its last line counts.
awk -v slowest="$slowest" '
  NR > 1 && $0 !~ /^#/ { took[$4] = ($2 - $1) / 1000.0 }
  END {
    for (o in took) { sum += took[o]; n++ }
    printf "steps: %d\nsum of all steps: %.1f CPU-minutes\n", n, sum / 60
    printf "slowest %d steps:\n", slowest
    cmd = "sort -rn | head -" slowest
    for (o in took) printf "  %6.1f s  %s\n", took[o], o | cmd
    close(cmd)
  }' "$log"

echo "largest test programs:"
find "$dir" -maxdepth 3 -type f -name 'qv_*_tests' -printf '  %s %p\n' | sort -rn | head -3 |
  awk '{ printf "  %6.1f MB  %s\n", $1 / 1048576, $2 }'
