#!/usr/bin/env bash
# Runs clang-tidy (Debian's, version 16) with the checks of .clang-tidy over every C++ source of the tree
# that the build compiles, sources and tests alike. Any finding fails the run.
#
# A file takes 10 to 20 s (the analyser's share is most of it), so a file found clean is remembered:
# its key is a hash of clang-tidy's version, .clang-tidy, scripts/lint-gtest.hpp, the skipped folders,
# this script's key version, the file's compile flags and the text of every file its compile reads
# (the file and each header it includes, as clang-scan-deps finds them, with their places), with the
# clone's path taken out, so a fresh clone of the same commit finds the files a developer's run
# already passed. Finding the headers costs a few seconds for the whole tree; preprocessing each file
# to hash its text cost seven processor-minutes. A file with findings is never remembered. The cache
# lives in $QV_LINT_CACHE (default ~/.cache/quorvessan-lint).
#
# The keys of the files passed are also kept in the tree, in scripts/lint-passed.keys: a run over the
# whole tree that finds nothing writes there the keys of every file it covered, and any run takes a
# key found there as passed. So a new machine, whose cache is empty, checks only the files whose text
# changed since the list was last written, instead of spending hours of processor time on the rest.
#
# Usage: scripts/lint.sh [build folder] [jobs] [path prefix...]
#   path prefixes (relative to the tree, e.g. gateway/src/engine) limit the run to those files.
#
# QV_LINT_SKIP lists path prefixes to leave out (none by default), separated by spaces: their files
# are not checked and a finding placed in one of them (a header another file includes) is not
# reported. It is meant for a folder in the middle of a rework; such a run does not write the list.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-lint}
jobs=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tidy=${CLANG_TIDY:-clang-tidy-16}
cache=${QV_LINT_CACHE:-$HOME/.cache/quorvessan-lint}
skip=${QV_LINT_SKIP-}
passed=$root/scripts/lint-passed.keys

command -v "$tidy" >/dev/null || { echo "lint: $tidy is missing (scripts/install-deps.sh lint)" >&2; exit 2; }
# First the format of .clang-format (Debian's clang-format 16), over every C++ file of the tree or of
# the given prefixes: a few seconds, so no file is remembered. A line past the column limit that the
# formatter can break fails here; a string literal it cannot break stays as written.
format=${CLANG_FORMAT:-clang-format-16}
command -v "$format" >/dev/null || { echo "lint: $format is missing (scripts/install-deps.sh lint)" >&2; exit 2; }
# The same prefixes as the files for clang-tidy below: the start of each path.
unformatted=$(cd "$root" && git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' \
              | awk -v prefixes="$*" 'BEGIN { n = split(prefixes, p, " ") }
                  { if (n == 0) { print; next } for (i = 1; i <= n; i++) if (index($0, p[i]) == 1) { print; next } }' \
              | tr '\n' '\0' | xargs -0 -r -P "$jobs" -n 25 "$format" --dry-run 2>&1 \
              | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*/\1/p' | sort -u) || true
if [ -n "$unformatted" ]; then
  echo "lint: not in the tree's format (fix with: $format -i FILE, or git clang-format-16 for staged lines):" >&2
  printf '  %s\n' $unformatted >&2
  exit 1
fi
echo "lint: format kept"
command -v clang++-16 >/dev/null || { echo "lint: clang++-16 is missing (scripts/install-deps.sh lint)" >&2; exit 2; }
scan=${CLANG_SCAN_DEPS:-clang-scan-deps-16}
command -v "$scan" >/dev/null || { echo "lint: $scan is missing (scripts/install-deps.sh lint)" >&2; exit 2; }

# clang-tidy reads the flags of a clang build: one file per translation unit (the batches would hide
# each file's functions from the analyser, which looks only at the main file) and no precompiled
# header (a g++ .gch means nothing to clang). QV_FUZZ brings the fuzz targets into the compile
# commands; nothing is built here, so their libFuzzer runtime is not needed. It is configured on
# every run (under a second), so a source added since the last run is in the list.
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DQV_USE_CCACHE=OFF \
  -DQV_LIB_BATCH=1 -DQV_LEAN_BATCH=1 -DQV_TEST_BATCH=1 -DQV_FUZZ=ON >/dev/null
mkdir -p "$cache"

# The files to check: the tree's own sources among the compiled ones (not generated files nor the
# fetched whisper.cpp) in every folder and sub-folder, limited to the given prefixes, less the skipped;
# each on a line with its compile command less output and input (the file, a tab, the flags), and a
# compile database of those files alone for clang-scan-deps.
list=$(mktemp)
clean_keys=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$list" "$clean_keys" "$work"' EXIT
QV_LINT_SKIP=$skip python3 - "$build/compile_commands.json" "$root" "$work/compile_commands.json" "$@" \
    >"$work/files" <<'EOF'
import json, os, shlex, subprocess, sys
db, root, chosen_db, prefixes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
skipped = os.environ["QV_LINT_SKIP"].split()
tracked = set(subprocess.run(["git", "-C", root, "ls-files", "*.cpp"], capture_output=True, text=True,
                             check=True).stdout.split())
seen, chosen = set(), []
for entry in json.load(open(db)):
    rel = entry["file"][len(root) + 1:] if entry["file"].startswith(root + "/") else None
    if rel in tracked and rel not in seen and (not prefixes or any(rel.startswith(p) for p in prefixes)) \
            and not any(rel.startswith(p) for p in skipped):
        seen.add(rel)
        chosen.append(entry)
        flags, drop = [], False
        for a in shlex.split(entry["command"])[1:]:
            if drop:
                drop = False
            elif a in ("-o", "-c"):
                drop = True
            else:
                flags.append(a)
        print(rel + "\t" + shlex.join(flags))
json.dump(chosen, open(chosen_db, "w"))
EOF
count=$(wc -l <"$work/files")
echo "lint: $count files${skip:+ (not yet: $skip)}"

# A file that uses GoogleTest is read with scripts/lint-gtest.hpp, which lets the optional check see
# that a failed ASSERT_TRUE leaves the test (see there).
gtest_hpp=$root/scripts/lint-gtest.hpp
# Part of every key; raise it when a change to this script changes what a file's check reports (the
# arguments clang-tidy gets, the filter of its findings), so that files passed before are checked again.
key_version=3
export root build tidy cache skip gtest_hpp passed clean_keys
salt=$( { "$tidy" --version; "$scan" --version; cat "$root/.clang-tidy" "$gtest_hpp"; echo "$skip $key_version"; } \
          | sha256sum | cut -c1-64)

# The files each compile reads; then each file's key, the files found clean before counted as
# passed, and the others listed for clang-tidy (see scripts/lint-keys.py). A file whose scan fails
# (a header missing, say) gets no key: it is checked, clang-tidy says what is wrong, and it is never
# remembered.
"$scan" -compilation-database "$work/compile_commands.json" -j "$jobs" -format make \
  >"$work/deps" 2>"$work/scan-errors" || true
if [ -s "$work/scan-errors" ]; then
  echo "lint: $scan could not read every file (they are checked, not remembered):" >&2
  head -n 20 "$work/scan-errors" >&2
fi
python3 "$root/scripts/lint-keys.py" "$root" "$salt" "$cache" "$passed" "$work/files" "$work/deps" \
  "$clean_keys" >"$list"
echo "lint: $(wc -l <"$list") to check, the rest found clean before"

check_one() {
  local key=${1%%$'\t'*} rest=${1#*$'\t'} out
  local gtest=${rest%%$'\t'*} rel=${rest#*$'\t'}
  local extra=()
  if [ "$gtest" = 1 ]; then
    extra=(--extra-arg=-include --extra-arg="$gtest_hpp")
  fi
  # clang 16's optional-access check can take many minutes on a long coroutine (its data flow has no
  # bound); past the limit the file is checked again without it, and the run says so. The limit is
  # on processor time, so a busy machine does not make a file skip the check that an idle one runs.
  local rc=0 limit=${QV_LINT_TIMEOUT:-180}
  out=$(ulimit -c 0 -t "$limit"; exec "$tidy" -p "$build" --quiet "${extra[@]}" "$root/$rel" 2>&1) || rc=$?
  if [ "$rc" -eq 152 ] || [ "$rc" -eq 137 ]; then
    echo "lint: $rel: bugprone-unchecked-optional-access did not finish in $limit s; checked without it" >&2
    out=$("$tidy" -p "$build" --quiet --checks=-bugprone-unchecked-optional-access "${extra[@]}" "$root/$rel" 2>&1) || true
  fi
  # A finding whose place is a Debian header is dropped: the analyser does not model coroutine
  # frames, and every such report so far is inside Boost.Asio's awaitable machinery (the frame
  # pointers it says are uninitialised are set by the coroutine's start, which it cannot see).
  # So is one placed in a skipped folder. Findings in the tree's other files, notes included, are
  # kept whole.
  out=$(printf '%s\n' "$out" | python3 -c '
import os, re, sys
root = os.environ["root"]
skipped = [os.path.join(root, p) for p in os.environ["skip"].split()]
keep, group = [], None
for line in sys.stdin.read().splitlines():
    m = re.match(r"^(\S+):\d+:\d+: (error|warning): ", line)
    if m:
        place = os.path.normpath(m.group(1))
        group = not place.startswith("/usr/") and not any(place.startswith(p) for p in skipped)
    elif re.match(r"^(\d+ warnings? (and \d+ errors? )?generated\.|Suppressed \d+ warnings|Use -header-filter|Error while processing|\d+ warnings? treated as errors?)", line):
        continue
    if group:
        keep.append(line)
print("\n".join(keep))
')
  if [ -z "$out" ]; then
    if [ "$key" != - ]; then
      touch "$cache/$key"
      echo "$key" >>"$clean_keys"
    fi
  else
    printf '%s\n' "$out" >&2
    return 1
  fi
}
export -f check_one

status=0
xargs -a "$list" -d '\n' -P "$jobs" -I{} bash -c 'check_one "$1"' _ {} || status=1
if [ "$status" -ne 0 ]; then echo "lint: findings above" >&2; exit "$status"; fi
echo "lint: clean"
# Only a clean run over the whole tree knows the keys of all of it; the list then holds exactly those
# (a line each, sorted, so that a change shows as the lines of the files it touched).
if [ $# -eq 0 ] && [ -z "$skip" ] && [ "$(wc -l <"$clean_keys")" -eq "$count" ]; then
  sort -u "$clean_keys" >"$passed.tmp" && mv "$passed.tmp" "$passed"
  if [ -n "$(git -C "$root" status --porcelain -- scripts/lint-passed.keys 2>/dev/null)" ]; then
    echo "lint: scripts/lint-passed.keys holds the keys of this run's files; commit it with the change"
  fi
fi
