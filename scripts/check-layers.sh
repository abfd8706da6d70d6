#!/usr/bin/env bash
# Fails when an #include runs upward: from a lower layer of the tree to a higher one.
#
#   scripts/check-layers.sh [ROOT]     (ROOT defaults to this repository)
#
# Two orders are checked, each written below top first. Names on one line are siblings: neither
# includes the other (a sibling that comes to need another moves to a line above it).
#   - components, by the first folder of the path; a component's own tests/ count as the component;
#   - the gateway's areas, `gateway/src/<area>/`, among the gateway's sources.
# Test code (any `tests/` folder and the shared `testing/` library), the benchmarks and the fuzz
# targets (which drive the readers through the same fakes) may include `testing/`; nothing else includes test code. A folder that has no line yet fails the check until it is given one.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

components='
bench fuzz
gateway desktop
testing
agents architect
tools
plugins llm memory credentials relay
common
'

gateway_areas='
startup
api
voice
chat
server runtime engine capture heartbeat entity ops backup vault
missions
agent
identity
world
policy
store mirror
state
config
'

# Upward includes that are known and being untied: "<from area> <to area>", printed but not failing.
# Empty it as they go. QV_LAYERS_KNOWN_UPWARD, when set, stands in for it (the script's own cases).
known_upward=${QV_LAYERS_KNOWN_UPWARD-'
'}

list_sources() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h'
  else
    (cd "$root" && find . -type d \( -path './build*' -o -name '.?*' -o -name node_modules \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sed 's|^\./||')
  fi
}

cd "$root"
# grep answers 1 for a batch without includes, so the awk program alone decides the status; it fails
# when it reads no include at all rather than passing an empty tree.
set +o pipefail
# Deleted but not yet committed files are still listed by git; only existing files are read.
list_sources | while IFS= read -r f; do if [ -f "$f" ]; then printf '%s\0' "$f"; fi; done |
  xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' /dev/null |
  ROOT=$root COMPONENTS=$components AREAS=$gateway_areas KNOWN=$known_upward awk '
function levels(text, table,    lines, n, i, names, m, j) {
  n = split(text, lines, "\n")
  depth = 0
  for (i = n; i >= 1; i--) {              # bottom line first, so lower layers get smaller numbers
    m = split(lines[i], names, " ")
    if (m == 0) continue
    depth++
    for (j = 1; j <= m; j++) table[names[j]] = depth
  }
}
function is_test(path) { return path ~ /^testing\// || path ~ /(^|\/)tests\// }
function may_use_tests(path) { return is_test(path) || path ~ /^bench\// || path ~ /^fuzz\// }
function first(path,    parts) { split(path, parts, "/"); return parts[1] }
function area(path,    parts) { split(path, parts, "/"); return parts[3] }
function in_gateway_src(path) { return path ~ /^gateway\/src\/[^\/]+\// }
function problem(msg) { problems[++nproblems] = msg }

BEGIN {
  levels(ENVIRON["COMPONENTS"], comp)
  levels(ENVIRON["AREAS"], ar)
  n = split(ENVIRON["KNOWN"], lines, "\n")
  for (i = 1; i <= n; i++) {
    if (split(lines[i], p, " ") == 2) { known[p[1] " " p[2]] = 1; known_seen[p[1] " " p[2]] = 0 }
  }
}

{
  includes++
  # file:line:#include "target"
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
  where = file ":" line ": "

  if (is_test(target) && !may_use_tests(file)) {
    problem(where "includes test code " target)
    next
  }
  from = first(file); to = first(target)
  if (!(from in comp)) { problem(where "component " from "/ has no line in the order of components"); next }
  if (!(to in comp)) { problem(where "includes " target ": component " to "/ has no line in the order of components"); next }
  if (from != to && !(to == "testing" && is_test(file)) && comp[to] >= comp[from]) {
    problem(where from "/ includes " target ": " (comp[to] == comp[from] ? "a sibling" : "a higher component"))
    next
  }

  if (from != "gateway" || !in_gateway_src(file) || !in_gateway_src(target)) next
  a = area(file); b = area(target)
  if (!(a in ar)) { problem(where "area " a "/ has no line in the order of gateway areas"); next }
  if (!(b in ar)) { problem(where "includes " target ": area " b "/ has no line in the order of gateway areas"); next }
  if (a == b || ar[b] < ar[a]) next
  if ((a " " b) in known) {
    known_seen[a " " b]++
    print "known: " where a "/ includes " target
    next
  }
  problem(where a "/ includes " target ": " (ar[b] == ar[a] ? "a sibling area" : "a higher area"))
}

END {
  if (includes == 0) problem("no #include found under " ENVIRON["ROOT"])
  for (pair in known_seen) {
    if (known_seen[pair] == 0) print "note: the known upward include \"" pair "\" no longer occurs; remove it from the list"
  }
  for (i = 1; i <= nproblems; i++) print problems[i]
  if (nproblems > 0) {
    print nproblems " problem(s) with the layer order (scripts/check-layers.sh)"
    exit 1
  }
  print "layers: no include runs upward"
}
'
