#!/usr/bin/env bash
# The Debian package as an operator meets it, on a throw-away copy of this machine: an overlay of / in
# a mount namespace of its own, so nothing reaches the real system. It builds the package from the
# build folder (CPack), lets lintian judge it, installs it, starts the unit's own command line as the
# package's account, upgrades it in place, removes and purges it, and installs it again over the
# data that purge kept.
#
# Usage: test-package.sh <build folder>    (as root; exits 77, skipped, where it cannot run)
set -euo pipefail
build=$(realpath "$1")

if [ -z "${QV_PACKAGE_TEST_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "SKIP: installing a package needs root" >&2; exit 77; fi
  if ! unshare -m true 2>/dev/null; then echo "SKIP: no mount namespace here" >&2; exit 77; fi
  exec unshare -m --propagation private env QV_PACKAGE_TEST_NS=1 bash "$0" "$@"
fi

work=$(mktemp -d /tmp/qv-package-test.XXXXXX)
root=$work/root
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  umount -R "$root" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, made as `make deb` makes it.
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$work"/out/quorvessan_*.deb)
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
lintian --fail-on warning "$deb" 2>/dev/null || fail "lintian finds fault with the package"

mkdir -p "$work/upper" "$work/overlay-work" "$root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
  echo "SKIP: no overlay file system here" >&2
  exit 77
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# A service manager of this machine must not be told about the copy's units.
mount -t tmpfs tmpfs "$root/run"
in_root() { chroot "$root" "$@"; }
dpkg_root() { dpkg --root="$root" --force-unsafe-io "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }; }
data=/var/lib/quorvessan/.quorvessan-world

in_root getent passwd quorvessan >/dev/null && fail "this machine already has an account quorvessan"
dpkg_root -i "$deb"
grep -q "sudo systemctl enable --now quorvessan-world" "$work/dpkg.log" || fail "the install does not say how to start it"

# What it installed: the unit (naming the installed program), the account, a stripped program.
unit=$root/lib/systemd/system/quorvessan-world.service
[ -f "$unit" ] || fail "no unit in /lib/systemd/system"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_start%% *}" = /usr/bin/quorvessan-world ] || fail "the unit starts ${exec_start%% *}"
IFS=: read -r _ _ uid gid _ home shell < <(in_root getent passwd quorvessan) || fail "no account quorvessan"
[ "$home" = /var/lib/quorvessan ] || fail "the account's home is $home"
[ "$uid" -lt 1000 ] || fail "the account is not a system account (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "the account has the shell $shell"
owner() { in_root stat -c "$1" "$2"; }  # names as the copy's own accounts say
[ "$(owner %U:%a /var/lib/quorvessan)" = quorvessan:750 ] || fail "home is $(owner %U:%a /var/lib/quorvessan)"
program=$root/usr/bin/quorvessan-world
size=$(stat -c %s "$program")
[ "$size" -lt $((40 * 1024 * 1024)) ] || fail "the program is $size bytes"
if readelf -S "$program" | grep -Eq '\.debug_info|\.symtab'; then fail "the program is not stripped"; fi
[ -L "$root/etc/systemd/system/multi-user.target.wants/quorvessan-world.service" ] && fail "the install enabled the service"

# The unit's command line, as systemd would run it: as its User=, with that account's home.
start_gateway() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  read -r -a words <<< "$exec_start"
  chroot --userspec=quorvessan:quorvessan "$root" env -i HOME=/var/lib/quorvessan PATH=/usr/bin:/bin \
    QUORVESSAN_WORLD_PORT="$port" "${words[@]}" >"$work/gateway.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "listening on 127.0.0.1:$port" "$work/gateway.log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/gateway.log" >&2; fail "the gateway ended at start"; }
    sleep 0.1
  done
  grep -q "listening on 127.0.0.1:$port" "$work/gateway.log" || { cat "$work/gateway.log" >&2; fail "never listened"; }
  curl -sf "http://127.0.0.1:$port/health" | grep -q '"status":"ok"' || fail "/health does not answer ok"
  kill -TERM "$pid"
  wait "$pid" || { cat "$work/gateway.log" >&2; fail "the gateway did not stop with status 0"; }
  pid=
}
start_gateway
token_file=$root$data/gateway_auth_token
[ "$(owner %U:%a $data/gateway_auth_token)" = quorvessan:600 ] || fail "token file is $(owner %U:%a $data/gateway_auth_token)"
token=$(cat "$token_file")

# An upgrade in place keeps the account and the data.
dpkg_root -i "$deb"
[ "$(in_root id -u quorvessan)" = "$uid" ] || fail "the upgrade changed the account"
[ "$(cat "$token_file")" = "$token" ] || fail "the upgrade changed the data"
start_gateway

# Removed: none of its files, the account and the data stay; purged: the account goes, the data stays.
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/quorvessan-world.service "$root/etc/systemd/system/multi-user.target.wants/"
dpkg_root -r quorvessan
while read -r path; do
  path=${path#.}
  [ -d "$root$path" ] || [ ! -e "$root$path" ] || fail "removal left $path"
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
[ -e "$root/etc/systemd/system/multi-user.target.wants/quorvessan-world.service" ] ||
  [ -L "$root/etc/systemd/system/multi-user.target.wants/quorvessan-world.service" ] && fail "removal left the enable link"
in_root getent passwd quorvessan >/dev/null || fail "removal (not purge) took the account"
dpkg_root -P quorvessan
grep -q "sudo rm -rf /var/lib/quorvessan" "$work/dpkg.log" || fail "purge does not say where the data stays"
in_root getent passwd quorvessan >/dev/null && fail "purge left the account"
in_root getent group quorvessan >/dev/null && fail "purge left the group"
[ "$(cat "$token_file")" = "$token" ] || fail "purge touched the data"
# Nothing else of it is left on the copy: every changed path named after it is the data.
leftover=$(cd "$work/upper" && find . -name '*quorvessan*' ! -path './var/lib/quorvessan' ! -path './var/lib/quorvessan/*')
[ -z "$leftover" ] || fail "purge left: $leftover"

# Installed again, the new account owns the data purge kept and the gateway starts on it.
dpkg_root -i "$deb"
[ "$(owner %U $data/gateway_auth_token)" = quorvessan ] || fail "the data kept by purge is not the new account's"
start_gateway
[ "$(cat "$token_file")" = "$token" ] || fail "the reinstalled gateway did not use the kept data"
dpkg_root -P quorvessan
echo "package: lintian clean, installed, started, upgraded, removed, purged and installed again"
