#!/usr/bin/env bash
# Cases for check-layers.sh: each builds a small tree of sources with one include in question and
# expects the check to pass or fail with the given words.
set -euo pipefail

check=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | file | the file it includes | expected status | words the output must hold [| known upward pair]
cases='
downward area|gateway/src/api/a.cpp|gateway/src/state/task.hpp|0|no include runs upward
upward area|gateway/src/state/a.cpp|gateway/src/api/extract.hpp|1|state/ includes gateway/src/api/extract.hpp: a higher area
sibling areas|gateway/src/runtime/a.cpp|gateway/src/server/router.hpp|1|a sibling area
known upward area|gateway/src/state/a.cpp|gateway/src/store/task_store.hpp|0|known: gateway/src/state/a.cpp:1: state/ includes|state store
area without a line|gateway/src/elsewhere/a.cpp|gateway/src/state/task.hpp|1|area elsewhere/ has no line
downward component|agents/a.cpp|llm/provider.hpp|0|no include runs upward
upward component|llm/a.cpp|agents/agent.hpp|1|llm/ includes agents/agent.hpp: a higher component
sibling components|memory/a.cpp|credentials/vault.hpp|1|a sibling
component without a line|elsewhere/a.cpp|common/result.hpp|1|component elsewhere/ has no line
test support from a test|common/tests/a_test.cpp|testing/temp_dir.hpp|0|no include runs upward
test support from a library|llm/a.cpp|testing/temp_dir.hpp|1|includes test code testing/temp_dir.hpp
test support from a benchmark|bench/a_bench.cpp|testing/run_coro.hpp|0|no include runs upward
another test from a library|gateway/src/api/a.cpp|gateway/tests/support/dispatch.hpp|1|includes test code
test helpers from a benchmark|bench/a_bench.cpp|gateway/tests/support/gateway_process.hpp|0|no include runs upward
build folders are not read|build/gateway/a.cpp|bench/a.hpp|0|no include runs upward
only the build folder is skipped|gateway/src/state/build_info.cpp|gateway/src/api/extract.hpp|1|a higher area
'

failures=0
n=0
while IFS='|' read -r name file target status words known; do
  [ -n "$name" ] || continue
  n=$((n + 1))
  tree="$work/$n"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include "%s"\n' "$target" >"$tree/$file"
  # One include that is always in order, so that no tree is empty.
  mkdir -p "$tree/common" && printf '#include "common/result.hpp"\n' >"$tree/common/base.cpp"
  set +e
  if [ -n "$known" ]; then
    output=$(QV_LAYERS_KNOWN_UPWARD="$known" bash "$check" "$tree" 2>&1)
  else
    output=$(bash "$check" "$tree" 2>&1)
  fi
  got=$?
  set -e
  if [ "$got" != "$status" ] || [[ "$output" != *"$words"* ]]; then
    echo "FAIL $name: status $got (want $status), output:"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done <<<"$cases"

[ "$failures" -eq 0 ]
