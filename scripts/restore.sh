#!/bin/sh
# Restores a Quorvessan backup into a new, empty data folder (~/.quorvessan-world): an archive that
# scripts/backup.sh wrote or that the gateway uploaded (quorvessan-world/main-<time>.tar), or the
# bare SQLite database an older gateway uploaded (quorvessan-world/main-<time>.sqlite3).
#
#   scripts/restore.sh [--no-end-mark] ARCHIVE [STORE_KEY]
#
# STORE_KEY is the copy of secrets/store.key kept apart from the backups; without it the secrets
# in the archive's sealed store (model keys, connection and webhook secrets) cannot be opened. The
# gateway must not be running, and an existing data folder is never written over: move it aside
# first. Afterwards start the gateway as usual; put your configuration file back first if you
# changed it (it is not in the archive).
#
# Nothing is written until the archive has passed every check: it is a whole tar archive ending
# with the end mark both backups write last (quorvessan-backup-end: an archive cut short, even
# between two members, lacks it); it holds only folders and regular files (a link, a pipe or a
# device in it is refused, since the gateway would write through a link out of the data folder);
# every member's name stays inside the data folder (no absolute name, no ".."); and STORE_KEY is
# the key its secret store was sealed under. --no-end-mark takes an archive made
# before backups wrote the mark, which cannot be told from one cut short: only for one you know is
# whole. "restored" is said only once everything restored is synced to the disk.
set -eu

usage() {
  echo "usage: scripts/restore.sh [--no-end-mark] ARCHIVE [STORE_KEY]" >&2
  exit 2
}

end_mark=quorvessan-backup-end
end_text='quorvessan-world backup, complete'
need_mark=1
archive=
key=
for arg in "$@"; do
  case $arg in
    --no-end-mark) need_mark=0 ;;
    -h | --help) usage ;;
    -*) echo "restore: unknown option $arg" >&2; usage ;;
    *)
      if [ -z "$archive" ]; then archive=$arg
      elif [ -z "$key" ]; then key=$arg
      else usage
      fi ;;
  esac
done
[ -n "$archive" ] || usage
data=$HOME/.quorvessan-world

umask 077
if [ ! -f "$archive" ]; then
  echo "restore: no file $archive" >&2
  exit 1
fi
if [ -n "$key" ] && [ ! -f "$key" ]; then
  echo "restore: no key file $key" >&2
  exit 1
fi
if [ -e "$data" ] || [ -L "$data" ]; then
  echo "restore: $data already exists. Stop the gateway and move the folder aside" \
       "(mv $data $data.before-restore), then run this again" >&2
  exit 1
fi

# Everything restored, then the folder that holds the data folder, synced to the disk: each file and
# each folder (a folder's names are on the disk only once the folder itself is synced).
sync_restored() {
  find "$data" -depth -exec sync {} +
  sync "$HOME"
}

if [ "$(head -c 16 "$archive" | tr '\0' '_')" = "SQLite format 3_" ]; then
  if command -v sqlite3 >/dev/null 2>&1 && ! sqlite3 -readonly "$archive" "PRAGMA quick_check" >/dev/null 2>&1; then
    echo "restore: $archive is not a whole SQLite database (its check fails): it was cut short or damaged;" \
         "nothing was restored" >&2
    exit 1
  fi
  mkdir -m 700 "$data" "$data/db"
  cp "$archive" "$data/db/quorvessan.sqlite3"
  sync_restored
  echo "restore: put the database of $archive into $data (an older backup: it holds the database only)"
  exit 0
fi

# The whole archive is read once here: tar fails on one cut inside a member. The names come escaped
# (a line feed in a name reads as \n), one member a line, as they are stored (-P: a leading "/" or
# "../" not stripped, so that the check below sees it).
said=$(mktemp "${TMPDIR:-/tmp}/quorvessan-restore.XXXXXX")
trap 'rm -f "$said"' EXIT
trap 'exit 130' INT TERM
if ! listing=$(tar -tvf "$archive" 2>"$said") || ! names=$(tar -tPf "$archive" 2>/dev/null); then
  echo "restore: $archive is not a whole tar archive ($(head -n 3 "$said" | tr '\n' ' ')): it is not an" \
       "archive or was cut short; nothing was restored" >&2
  exit 1
fi

# Folders ("d") and regular files ("-") only: a symbolic link ("l"), a hard link ("h"), a pipe ("p")
# or a device ("c", "b") is none of what a backup takes.
odd=$(printf '%s\n' "$listing" | grep -v '^[d-]' || true)
if [ -n "$odd" ]; then
  echo "restore: $archive holds members that are not folders or regular files, which no backup writes:" >&2
  printf '%s\n' "$odd" | head -n 10 | sed 's/^/  /' >&2
  echo "restore: nothing was restored" >&2
  exit 1
fi

# Every member lands inside the data folder: no absolute name and no ".." in any name. (Links, which
# could lead out of it, are refused above.) GNU tar would skip such a member halfway through the
# extraction, after writing the ones before it.
outside=$(printf '%s\n' "$names" | grep -E '^/|(^|/)\.\.(/|$)' || true)
if [ -n "$outside" ]; then
  echo "restore: $archive holds members whose names lead outside the data folder, which no backup writes:" >&2
  printf '%s\n' "$outside" | head -n 10 | sed 's/^/  /' >&2
  echo "restore: nothing was restored" >&2
  exit 1
fi

if [ "$(printf '%s\n' "$names" | tail -n 1)" = "$end_mark" ]; then
  if [ "$(tar -xOf "$archive" "$end_mark")" != "$end_text" ]; then
    echo "restore: the end mark of $archive ($end_mark) does not hold what a backup writes there;" \
         "nothing was restored" >&2
    exit 1
  fi
elif printf '%s\n' "$names" | grep -qx "$end_mark"; then
  echo "restore: $archive has members after its end mark ($end_mark): it is not as a backup wrote it;" \
       "nothing was restored" >&2
  exit 1
elif [ "$need_mark" = 1 ]; then
  echo "restore: $archive has no end mark ($end_mark), which every backup writes last: it was cut short" \
       "(a copy, download or upload that did not finish), and restoring it would lose what is missing" \
       "without a word. Take a whole copy of it. Only for an archive made before backups wrote the mark," \
       "and known to be whole, run again with --no-end-mark. Nothing was restored" >&2
  exit 1
else
  echo "restore: warning: $archive has no end mark; restoring it as whole because --no-end-mark was given" >&2
fi

has_store=0
printf '%s\n' "$names" | grep -qx 'secrets/store.json' && has_store=1

# The key must be the one the store was sealed under: the store names it by an HKDF-SHA256 label of
# the key (the first 16 bytes, in hex), which is computed here from the key file without the key
# ever being on a command line.
if [ "$has_store" = 1 ] && [ -n "$key" ]; then
  store_id=$(tar -xOf "$archive" secrets/store.json | sed -n 's/.*"keyId" *: *"\([0-9a-f]*\)".*/\1/p' | head -n 1)
  key_bytes=$(wc -c <"$key" | tr -d ' ')
  if [ "$key_bytes" != 32 ]; then
    echo "restore: $key holds $key_bytes bytes, not the 32 of a store key: it is not the key of the secret" \
         "store in $archive. Give the store.key kept apart from this home's backups; nothing was restored" >&2
    exit 1
  fi
  if key_id=$(perl -MDigest::SHA=hmac_sha256 -e '
      open(my $f, "<:raw", $ARGV[0]) or die "open: $!\n";
      local $/; my $ikm = <$f>;
      my $prk = hmac_sha256($ikm, "\0" x 32);
      print unpack("H32", hmac_sha256("quorvessan/secret-store/key-id/v1\x01", $prk));' "$key" 2>/dev/null); then
    if [ -z "$store_id" ]; then
      echo "restore: the secret store in $archive names no key (it is damaged); nothing was restored" >&2
      exit 1
    fi
    if [ "$key_id" != "$store_id" ]; then
      echo "restore: $key does not open the secret store in $archive: the store was sealed under another" \
           "key. Give the store.key kept apart from this home's backups (the one of the gateway that made" \
           "the archive), or run without STORE_KEY to restore everything else, the secrets staying sealed" \
           "until the right key is put at $data/secrets/store.key. Nothing was restored" >&2
      exit 1
    fi
  else
    echo "restore: WARNING: perl with Digest::SHA is not installed, so $key could not be checked against" \
         "the secret store. If it is the wrong key, the gateway will say \"the key file ... is not the key" \
         "of the store\" at its first use of a secret: then put the right key at $data/secrets/store.key" >&2
  fi
fi

# Every name was checked above; GNU tar's own refusal of absolute names and ".." stays as a second
# guard. The umask applies to every mode, for root too: nothing comes out
# readable by anyone but this user. The end mark stays in the archive.
mkdir -m 700 "$data"
if ! tar -xf "$archive" -C "$data" --no-same-permissions --anchored --exclude="$end_mark"; then
  echo "restore: $archive could not be extracted whole; $data holds what was" >&2
  exit 1
fi

if [ "$has_store" = 1 ]; then
  if [ -n "$key" ]; then
    # The store refuses a key file anyone else could read.
    cp "$key" "$data/secrets/store.key"
    chmod 600 "$data/secrets/store.key"
  else
    echo "restore: warning: no STORE_KEY given. The secrets in $data/secrets/store.json stay sealed until" \
         "the copy of store.key you kept apart is put at $data/secrets/store.key (mode 0600)" >&2
  fi
elif [ -n "$key" ]; then
  echo "restore: the archive holds no secret store; the key file was not needed and is not copied" >&2
fi
sync_restored
if printf '%s\n' "$names" | grep -qx 'db/quorvessan.pgdump'; then
  echo "restore: the database is a PostgreSQL dump: load it into an empty database with" \
       "pg_restore --no-owner --dbname=<database URL> $data/db/quorvessan.pgdump, then remove that file"
fi
echo "restore: restored $archive into $data; start the gateway"
