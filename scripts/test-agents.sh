#!/usr/bin/env bash
# `make test-agents`: the suite against the real coding-agent programs.
#
# Installs the pinned releases of `claude` and `codex` (scripts/agents/package-lock.json) from npm into
# a folder outside git, reused while the lock file is unchanged; builds the suite; runs it inside a
# network namespace with only loopback up, so that neither program can reach anything beyond this
# machine; once as root and once as an unprivileged test user (created here when missing).
#
# Without root, the namespace comes from a user namespace (`unshare -rn`) whose root is the caller:
# the programs then see uid 0, so only the root run is meaningful and the unprivileged one is skipped.
#
# Environment: BUILD_DIR (build), JOBS (4), AGENTS_DIR (<build>/agent-programs), QV_AGENTS_USER
# (qvagents), GTEST_FILTER (every test).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-4}
AGENTS_DIR=${AGENTS_DIR:-$BUILD_DIR/agent-programs}
TEST_USER=${QV_AGENTS_USER:-qvagents}
FILTER=${GTEST_FILTER:-*}

bash scripts/install-deps.sh agents

# --- the programs -----------------------------------------------------------------------------------
lock=scripts/agents/package-lock.json
want=$(sha256sum "$lock" | cut -d' ' -f1)
if [ -f "$AGENTS_DIR/.installed" ] && [ "$(cat "$AGENTS_DIR/.installed")" = "$want" ] &&
   [ -x "$AGENTS_DIR/node_modules/.bin/claude" ] && [ -x "$AGENTS_DIR/node_modules/.bin/codex" ]; then
  echo "test-agents: reusing the programs in $AGENTS_DIR"
else
  echo "test-agents: installing the pinned programs into $AGENTS_DIR"
  rm -rf "$AGENTS_DIR"
  mkdir -p "$AGENTS_DIR"
  cp scripts/agents/package.json "$lock" "$AGENTS_DIR/"
  # npm ci installs exactly the lock file's versions and checks their integrity hashes.
  (cd "$AGENTS_DIR" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$AGENTS_DIR/.installed"
fi
programs=$(realpath "$AGENTS_DIR/node_modules/.bin")
"$programs/claude" --version
"$programs/codex" --version

# --- the suite --------------------------------------------------------------------------------------
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target qv_gateway_agents_tests quorvessan-world
suite=$(realpath "$BUILD_DIR/gateway/qv_gateway_agents_tests")

# The runs see neither a proxy (nothing to reach) nor the caller's own keys for the services.
clean_env_with() {  # the programs' folder
  clean_env=(env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy
             -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u OPENAI_API_KEY -u CODEX_API_KEY
             PATH="$1:$PATH")
}
clean_env_with "$programs"

status=0
if [ "$(id -u)" -eq 0 ]; then
  echo "test-agents: as root, in a network namespace with only loopback"
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    "${clean_env[@]}" "$suite" --gtest_filter="$FILTER" || status=1

  if ! id -u "$TEST_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER"
  fi
  uid=$(id -u "$TEST_USER")
  gid=$(id -g "$TEST_USER")
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all)
  world=$(realpath "$BUILD_DIR/gateway/quorvessan-world")
  user_suite=$suite
  user_env=("${clean_env[@]}")
  stage=
  if ! "${as_user[@]}" sh -c 'test -x "$1" && test -x "$2" && test -x "$3"' sh "$suite" "$programs/claude" "$world"; then
    # The build sits where the test user cannot reach it (a private clone, say): the run gets its
    # own copies, hard links where the file system allows.
    stage=$(mktemp -d /tmp/qv-agents.XXXXXX)
    chmod 755 "$stage"
    for item in "$suite" "$world" "$(realpath "$AGENTS_DIR")"; do
      cp -al "$item" "$stage/" 2>/dev/null || cp -a "$item" "$stage/"
    done
    chmod -R a+rX "$stage"
    user_suite="$stage/$(basename "$suite")"
    clean_env_with "$stage/$(basename "$(realpath "$AGENTS_DIR")")/node_modules/.bin"
    user_env=("${clean_env[@]}" QV_WORLD_BINARY="$stage/$(basename "$world")")
    echo "test-agents: $TEST_USER cannot reach the build folder; running from copies in $stage"
  fi
  user_home=$(mktemp -d)
  chown "$uid:$gid" "$user_home"
  echo "test-agents: as $TEST_USER (uid $uid), in a network namespace with only loopback"
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    "${as_user[@]}" "${user_env[@]}" HOME="$user_home" USER="$TEST_USER" "$user_suite" --gtest_filter="$FILTER" ||
    status=1
  rm -rf "$user_home" ${stage:+"$stage"}
else
  echo "test-agents: not root; running as the root of a user namespace (unshare -rn)." \
       "The programs see uid 0 there, so this is the root run only; the unprivileged run needs root."
  unshare -rn -- sh -c 'ip link set lo up && exec "$@"' sh \
    "${clean_env[@]}" "$suite" --gtest_filter="$FILTER" || status=1
fi
exit $status
