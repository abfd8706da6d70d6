#!/usr/bin/env bash
# Builds the whole tree with ThreadSanitizer (g++, -O1) in its own folder and runs every test there.
# Any race report fails the run, also one written by a child process (the end-to-end tests start the
# instrumented gateway program): every report goes to a file under <build>/sanitizer-reports/, and a
# run that leaves one there fails whatever ctest said.
#
# Usage: scripts/test-tsan.sh [build folder] [jobs] [ctest arguments...]
#   e.g. scripts/test-tsan.sh build-tsan 4 -R 'Api|Engine' runs only those tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-tsan}
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
case "$build" in /*) ;; *) build="$root/$build" ;; esac
# shellcheck source=build-jobs.sh
source "$root/scripts/build-jobs.sh"

if [ ! -f "$build/build.ninja" ]; then
  CC=gcc CXX=g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_SANITIZE=thread >/dev/null
fi
cmake --build "$build" -j "$(build_jobs "$jobs")"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: a report ends the process with a failing status. log_path: the report of a child
# whose output nobody reads still leaves a file behind. second_deadlock_stack: a lock-order report
# names both places. The suppressions are only for libraries' known false reports (see the file).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:log_path=$reports/tsan:suppressions=$root/scripts/tsan.supp"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@") || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "test-tsan: sanitizer reports:"
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
exit "$status"
