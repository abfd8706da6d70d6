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
# apart from the archives), the configuration file and the gateway token. Only folders and regular
# files are taken (a symbolic link, a pipe or a device is left out, and what a link leads to too);
# the last member is the end mark (quorvessan-backup-end) that scripts/restore.sh looks for, so a
# copy cut short is told apart from a whole one. "wrote" is said only once the archive and its
# folder are synced to the disk.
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
for folder in vaults vault uploads secrets; do
  if [ -L "$data/$folder" ]; then
    echo "backup: note: $data/$folder is a symbolic link; it is left out with what it leads to" \
         "(a restore would refuse it): back up what it leads to yourself" >&2
  fi
done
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
  if [ ! -d "$HOME/quorvessan-backups" ]; then
    mkdir -p "$HOME/quorvessan-backups"
    # The new folder's name is on the disk only once its parent is synced.
    sync "$HOME"
  fi
  archive=$HOME/quorvessan-backups/quorvessan-$(date -u +%Y%m%dT%H%M%SZ).tar
  if [ -e "$archive" ]; then
    echo "backup: $archive already exists; name another archive" >&2
    exit 1
  fi
fi

# The stage (the database's copy, the member list) is made beside the archive, on the file system
# that must hold the archive anyway, not in a /tmp that may be smaller than the database.
target_folder=$(dirname "$archive")
if ! stage=$(mktemp -d "$target_folder/.quorvessan-backup.XXXXXX" 2>/dev/null); then
  echo "backup: cannot make a working folder in $target_folder (beside the archive): it is missing or not" \
       "writable; no archive was written" >&2
  exit 1
fi
partial=$archive.partial
trap 'rm -rf "$stage"; rm -f "$partial"' EXIT
trap 'exit 130' INT TERM

set --
if [ "$with_database" = 1 ]; then
  mkdir "$stage/db"
  # The copy and then the archive holding it: the room they take, at least twice the database.
  database_bytes=$(wc -c <"$database" | tr -d ' ')
  free_bytes=$(df -Pk "$stage" | awk 'NR == 2 { print $4 * 1024 }')
  if [ -n "$free_bytes" ] && [ "$free_bytes" -lt $((database_bytes * 2)) ]; then
    echo "backup: $target_folder has $free_bytes bytes free, and the copy of the database and the archive" \
         "holding it need at least $((database_bytes * 2)) (twice the database's $database_bytes): free space" \
         "there or name an archive on a larger file system; no archive was written" >&2
    exit 1
  fi
  # One read transaction: a consistent copy while the gateway goes on writing. The target is named
  # relative to the stage so no path needs quoting inside the SQL.
  if ! (cd "$stage/db" && sqlite3 "$database" "VACUUM INTO 'quorvessan.sqlite3'") 2>"$stage/sqlite.err"; then
    echo "backup: the copy of the database could not be made in $target_folder ($(head -n 1 "$stage/sqlite.err");" \
         "$(df -Pk "$stage" | awk 'NR == 2 { print $4 * 1024 }') bytes free there); no archive was written" >&2
    exit 1
  fi
  set -- -C "$stage" db db/quorvessan.sqlite3
fi

# The folders and regular files of the data folder that a backup takes, NUL-separated: find does not
# follow links (a link to a folder is not entered, and a link at the top, such as an uploads link,
# is left out with all it leads to), and pipes, sockets and devices are not listed either.
(
  cd "$data"
  for folder in vaults vault uploads; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && find "$folder" \( -type d -o -type f \) -print0
  done
  # The folder alone, then the sealed store in it; store.key stays behind.
  if [ -f secrets/store.json ] && [ ! -L secrets/store.json ] && [ ! -L secrets ]; then
    printf 'secrets\0secrets/store.json\0'
  fi
) >"$stage/members"
printf 'quorvessan-world backup, complete\n' >"$stage/quorvessan-backup-end"

# GNU tar answers 1 when a file changed while it was read (a chat transcript that grew): the archive
# still holds it whole up to where it was read. A file listed above and gone by the time tar comes to
# it (a temporary file of a write, renamed into place meanwhile) is passed over; tar then answers 2,
# which is a failure only when it also said something else. A file with a second name is stored as a
# file of its own (--hard-dereference), never as a hard link.
status=0
tar --create --file="$partial" --format=pax --mode=go-rwx --hard-dereference --no-recursion "$@" \
  -C "$data" --null --files-from="$stage/members" 2>"$stage/tar.err" || status=$?
said=$(grep -v -e 'No such file or directory$' -e 'File removed before we read it$' \
  -e 'file changed as we read it$' -e 'Exiting with failure status due to previous errors$' "$stage/tar.err" || true)
[ -z "$said" ] || printf '%s\n' "$said" >&2
if [ "$status" -gt 1 ] && { [ -n "$said" ] || [ ! -s "$stage/tar.err" ]; }; then
  echo "backup: tar failed (status $status; $(df -Pk "$stage" | awk 'NR == 2 { print $4 * 1024 }') bytes free in" \
       "$target_folder); no archive was written" >&2
  exit 1
fi
# A file turned into a link between the listing and tar's read would be archived as that link: the
# archive must hold folders and regular files only.
if tar --list --verbose --file="$partial" | cut -c1 | grep -q '[^d-]'; then
  echo "backup: something in $data turned into a link or a special file while it was archived;" \
       "no archive was written: run this again" >&2
  exit 1
fi
# The end mark goes last, once everything else is in.
tar --append --file="$partial" --format=pax --mode=go-rwx -C "$stage" quorvessan-backup-end
# The archive's bytes are on the disk before it takes its name, and the name once its folder is synced.
sync "$partial"
mv "$partial" "$archive"
sync "$(dirname "$archive")"
echo "backup: wrote $archive ($(wc -c <"$archive") bytes)"
if [ -f "$data/secrets/store.key" ]; then
  echo "backup: the key of the secret store is not in it: keep a copy of $data/secrets/store.key apart"
fi
