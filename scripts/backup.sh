#!/bin/sh
# Backs up a Quorvessan gateway's data folder (~/.quorvessan-world) into one tar archive, while the
# gateway runs: a consistent copy of the SQLite database (VACUUM INTO, as the gateway's own off-box
# backup takes it), the password vaults, the workspace mirror (notes and chat transcripts), the
# uploads and the encrypted secret store. The same layout as the daily off-box backup, so
# scripts/restore.sh puts either back.
#
#   scripts/backup.sh [--no-database] [ARCHIVE]
#
# ARCHIVE defaults to ~/quorvessan-backups/quorvessan-<UTC time>.tar. The archive is made 0600 (its
# folder 0700): it holds password hashes, the hashes of sign-in sessions and everything of the
# world. Never in it: secrets/store.key, the key that opens the secret store (keep one copy of it
# apart from the archives), the configuration file and the gateway token.
#
# --no-database leaves the database out, for a gateway whose database lives on a PostgreSQL server:
# back that up with pg_dump (docs/features.md, "Backups and restore").
set -eu

usage() {
  echo "usage: scripts/backup.sh [--no-database] [ARCHIVE]" >&2
  exit 2
}

with_database=1
archive=
for arg in "$@"; do
  case $arg in
    --no-database) with_database=0 ;;
    -h | --help) usage ;;
    -*) echo "backup: unknown option $arg" >&2; usage ;;
    *) [ -z "$archive" ] || usage; archive=$arg ;;
  esac
done

umask 077
if [ -n "$archive" ] && [ -e "$archive" ]; then
  echo "backup: $archive already exists; name another archive" >&2
  exit 1
fi
data=$HOME/.quorvessan-world
database=$data/db/quorvessan.sqlite3
if [ ! -d "$data" ]; then
  echo "backup: no data folder at $data: nothing to back up" >&2
  exit 1
fi
if [ "$with_database" = 1 ] && [ ! -f "$database" ]; then
  echo "backup: no SQLite database at $database. For a database on a PostgreSQL server, run with" \
       "--no-database and back the server up with pg_dump" >&2
  exit 1
fi
if [ -n "${QUORVESSAN_WORLD_VAULT_ROOT:-}" ]; then
  echo "backup: note: QUORVESSAN_WORLD_VAULT_ROOT is set; only $data/vault is archived as the mirror" >&2
fi
for tool in tar sqlite3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    [ "$tool" = sqlite3 ] && [ "$with_database" = 0 ] && continue
    echo "backup: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

if [ -z "$archive" ]; then
  mkdir -p "$HOME/quorvessan-backups"
  archive=$HOME/quorvessan-backups/quorvessan-$(date -u +%Y%m%dT%H%M%SZ).tar
  if [ -e "$archive" ]; then
    echo "backup: $archive already exists; name another archive" >&2
    exit 1
  fi
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/quorvessan-backup.XXXXXX")
partial=$archive.partial
trap 'rm -rf "$stage"; rm -f "$partial"' EXIT
trap 'exit 130' INT TERM

set --
if [ "$with_database" = 1 ]; then
  mkdir "$stage/db"
  # One read transaction: a consistent copy while the gateway goes on writing. The target is named
  # relative to the stage so no path needs quoting inside the SQL.
  (cd "$stage/db" && sqlite3 "$database" "VACUUM INTO 'quorvessan.sqlite3'")
  set -- -C "$stage" db
fi
members=
for folder in vaults vault uploads; do
  [ -d "$data/$folder" ] && members="$members $folder"
done
if [ -f "$data/secrets/store.json" ]; then
  # The folder alone, then the sealed store in it; store.key stays behind.
  members="$members --no-recursion secrets secrets/store.json"
fi

# GNU tar answers 1 when a file changed while it was read (a chat transcript that grew): the archive
# still holds it whole up to where it was read. Anything above 1 is a failure.
status=0
# shellcheck disable=SC2086 # the member list is words made above, none with spaces
tar --create --file="$partial" --format=pax --mode=go-rwx "$@" -C "$data" $members || status=$?
if [ "$status" -gt 1 ]; then
  echo "backup: tar failed (status $status); no archive was written" >&2
  exit 1
fi
mv "$partial" "$archive"
echo "backup: wrote $archive ($(wc -c <"$archive") bytes)"
if [ -f "$data/secrets/store.key" ]; then
  echo "backup: the key of the secret store is not in it: keep a copy of $data/secrets/store.key apart"
fi
