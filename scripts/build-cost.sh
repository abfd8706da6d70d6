#!/usr/bin/env bash
# What the last build in a build folder cost, from ninja's log: the sum of all steps in CPU-minutes,
# the slowest steps and the largest test programs; with the build's user+system CPU time when it ran
# under /usr/bin/time, and what that projects to on a two-core machine.
#
#   scripts/build-cost.sh [BUILD_DIR] [SLOWEST]      (defaults: build, 5)
#
# The CPU time is read from BUILD_DIR/build-time.txt (or the file BUILD_TIME names), the output of
# GNU time in its default or -p form. For the cost of a clean build, build from nothing with the
# compile cache off, under /usr/bin/time:
#   rm -rf build && CCACHE_DISABLE=1 /usr/bin/time -o build-time.txt make build && mv build-time.txt build/ &&
#   scripts/build-cost.sh
set -euo pipefail

dir=${1:-build}
slowest=${2:-5}
log="$dir/.ninja_log"
time_file=${BUILD_TIME:-$dir/build-time.txt}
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
steps_sum=$(awk 'NR > 1 && $0 !~ /^#/ { took[$4] = ($2 - $1) / 1000.0 } END { for (o in took) s += took[o]; printf "%.1f", s / 60 }' "$log")

# GNU time writes "12.34user 5.67system 1:02.03elapsed …" by default and "user 12.34" / "sys 5.67"
# lines with -p.
cpu_minutes=""
if [ -f "$time_file" ]; then
  cpu_minutes=$(awk '
    /user .*system .*elapsed/ { u = $1; s = $2; sub(/user/, "", u); sub(/system/, "", s); found = 1 }
    $1 == "user" && NF == 2 { u = $2; found = 1 }
    $1 == "sys" && NF == 2 { s = $2 }
    END { if (found) printf "%.1f", (u + s) / 60 }' "$time_file")
fi
if [ -n "$cpu_minutes" ]; then
  echo "user+system CPU time of the build: $cpu_minutes CPU-minutes (from $time_file)"
  basis=$cpu_minutes
else
  echo "user+system CPU time: not measured (run the build under /usr/bin/time -o $time_file)"
  basis=$steps_sum
fi
# Compiling is processor-bound and the longest chain of steps is short against the total, so two cores
# take about half the CPU time in wall time; the tests' run time comes on top.
awk -v m="$basis" 'BEGIN { printf "2-core projection: about %.1f minutes of wall time for the build\n", m / 2 }'

echo "largest test programs:"
find "$dir" -maxdepth 3 -type f -name 'qv_*_tests' -printf '  %s %p\n' | sort -rn | head -3 |
  awk '{ printf "  %6.1f MB  %s\n", $1 / 1048576, $2 }'
