#!/usr/bin/env bash
# Checks the systemd unit the docs show (docs/systemd/quorvessan-world.service) without a service
# manager: the sections and settings a boot-time service needs, no secret in it, a start command
# the built gateway accepts, and systemd-analyze's own verdict where that program is installed.
#
# Usage: check-service-unit.sh <unit file> <built quorvessan-world>
set -euo pipefail
unit=$1
binary=$2
problems=()

value() {  # the last value of KEY in [SECTION]
  awk -v section="[$1]" -v key="$2" '
    /^\[/ { here = ($0 == section) }
    here && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
    END { print value }' "$unit"
}

for section in Unit Service Install; do
  grep -qx "\[$section\]" "$unit" || problems+=("no [$section] section")
done
exec_start=$(value Service ExecStart)
[ -n "$exec_start" ] || problems+=("no ExecStart")
program=${exec_start%% *}
case "$program" in
  /*) ;;
  *) problems+=("ExecStart must name the program by its absolute path: $program") ;;
esac
[ "$(basename "$program")" = quorvessan-world ] || problems+=("ExecStart does not start quorvessan-world: $program")
[ -n "$(value Service User)" ] || problems+=("no User=: the service would run as root with root's home")
[ "$(value Service StandardOutput)" = journal ] || problems+=("the log does not go to the journal")
[ "$(value Service KillMode)" = mixed ] || problems+=("KillMode is not mixed: the gateway must end its runs itself")
[ "$(value Install WantedBy)" = multi-user.target ] || problems+=("not started at boot (WantedBy=multi-user.target)")
[ -n "$(value Service Restart)" ] || problems+=("no Restart= policy")
if grep -Eiq '^Environment=.*(KEY|TOKEN|PASSWORD|SECRET)' "$unit"; then
  problems+=("a secret is set in the unit file; it belongs in the credential store")
fi

# The start command as the unit gives it, run by the built program (asking only for its help, so
# nothing is started): an option or subcommand the program does not know fails here.
read -r -a words <<< "$exec_start"
if ! usage=$("$binary" "${words[@]:1}" --help 2>&1) ||
   ! grep -q "^Usage: quorvessan-world ${words[*]:1} " <<< "$usage"; then
  problems+=("the built gateway does not take the unit's command: ${words[*]:1}")
fi

if command -v systemd-analyze >/dev/null; then
  # The program's path and the account are this machine's business; the rest is checked as written.
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  sed -e "s|^ExecStart=$program|ExecStart=$(realpath "$binary")|" -e "s|^User=.*|User=$(id -un)|" "$unit" \
    > "$copy/quorvessan-world.service"
  # It reports a setting it cannot use as a warning and still succeeds: any word about the file fails.
  out=$(systemd-analyze verify --man=no "$copy/quorvessan-world.service" 2>&1) || problems+=("systemd-analyze: $out")
  if grep -q "^$copy/quorvessan-world.service" <<< "$out"; then
    problems+=("systemd-analyze: $(grep "^$copy/quorvessan-world.service" <<< "$out" | sed "s|^$copy/||")")
  fi
fi

if [ ${#problems[@]} -gt 0 ]; then
  printf 'check-service-unit: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "check-service-unit: $unit is sound"
