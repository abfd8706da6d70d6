#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer (the product's code, at -Og; see
# cmake/sanitizers.cmake) in its own folder and runs every test there. Any sanitizer report fails the
# run, also one written by a child process (the end-to-end tests start the instrumented gateway
# program): every report goes to a file under <build>/sanitizer-reports/, and a run that leaves one
# there fails whatever ctest said.
#
# Usage: scripts/test-asan.sh [build folder] [jobs] [test program...]
#   Test programs (e.g. qv_gateway_api_tests) limit the build to them and the programs they start, and the
#   run to their tests; none: the whole tree and the whole suite.
#   QV_ASAN_SKIP, a ctest regular expression, leaves out the tests whose names match it.
#   QV_ASAN_PHASE=build only builds, QV_ASAN_PHASE=test only runs what an earlier build left.
#   QV_ASAN_FOLDERS (folders separated by spaces, e.g. "common gateway/src/store") instruments only the
#   product code of those folders; the rest is compiled as in the plain build (empty: all of it).
#   QV_ASAN_CMAKE_ARGS go to the configure: give it the plain build's own (-DQV_WERROR=ON in CI), or
#   the test code, compiled with other flags than there, misses the compile cache.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-asan}
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
programs=("$@")
case "$build" in /*) ;; *) build="$root/$build" ;; esac
# shellcheck source=build-jobs.sh
source "$root/scripts/build-jobs.sh"
compile_jobs=$(build_jobs "$jobs")

phase=${QV_ASAN_PHASE:-all}
case "$phase" in all|build|test) ;; *) echo "test-asan: QV_ASAN_PHASE is build, test or unset" >&2; exit 2 ;; esac

# The compiler the plain build (`make build`) takes, so the test code, compiled here as it is there,
# comes from the compile cache: the cache tells c++ and g++ apart, though they are one program.
if [ ! -f "$build/build.ninja" ]; then
  read -ra extra <<<"${QV_ASAN_CMAKE_ARGS:-}"
  CC=${CC:-cc} CXX=${CXX:-c++} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_SANITIZE=address,undefined "-DQV_SANITIZE_FOLDERS=${QV_ASAN_FOLDERS:-}" "${extra[@]}" >/dev/null
fi
targets=()
select=()
if [ ${#programs[@]} -gt 0 ]; then
  targets=(--target quorvessan-world qv_test_postgres "${programs[@]}")
  select=(-L "^($(IFS='|'; echo "${programs[*]}"))\$")
fi
if [ "$phase" != test ]; then
  cmake --build "$build" -j "$compile_jobs" "${targets[@]}"
fi
[ "$phase" = build ] && exit 0

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: a report ends the process with a failing status. log_path: the
# report of a child whose output nobody reads still leaves a file behind.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="log_path=$reports/lsan:suppressions=$root/scripts/lsan.supp:print_suppressions=0"

status=0
if [ -n "${QV_ASAN_SKIP:-}" ]; then select+=(-E "$QV_ASAN_SKIP"); fi
(cd "$build" && ctest --output-on-failure -j "$jobs" "${select[@]}") || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "test-asan: sanitizer reports:"
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
exit "$status"
