#!/bin/sh
# Restores a Quorvessan backup into a new, empty data folder (~/.quorvessan-world): an archive that
# scripts/backup.sh wrote or that the gateway uploaded (quorvessan-world/main-<time>.tar), or the
# bare SQLite database an older gateway uploaded (quorvessan-world/main-<time>.sqlite3).
#
#   scripts/restore.sh ARCHIVE [STORE_KEY]
#
# STORE_KEY is the copy of secrets/store.key kept apart from the backups; without it the secrets
# in the archive's sealed store (model keys, connection and webhook secrets) cannot be opened. The
# gateway must not be running, and an existing data folder is never written over: move it aside
# first. Afterwards start the gateway as usual; put your configuration file back first if you
# changed it (it is not in the archive).
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  echo "usage: scripts/restore.sh ARCHIVE [STORE_KEY]" >&2
  exit 2
fi
archive=$1
key=${2:-}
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

if [ "$(head -c 16 "$archive" | tr '\0' '_')" = "SQLite format 3_" ]; then
  mkdir -m 700 "$data" "$data/db"
  cp "$archive" "$data/db/quorvessan.sqlite3"
  echo "restore: put the database of $archive into $data (an older backup: it holds the database only)"
  exit 0
fi

# Members that would land outside the data folder are refused by GNU tar itself (absolute names and
# "..": it strips or skips them). The umask applies to every mode, for root too: nothing comes out
# readable by anyone but this user.
names=$(tar -tf "$archive") || { echo "restore: $archive is not a tar archive" >&2; exit 1; }
mkdir -m 700 "$data"
if ! tar -xf "$archive" -C "$data" --no-same-permissions; then
  echo "restore: $archive could not be extracted whole; $data holds what was" >&2
  exit 1
fi

if printf '%s\n' "$names" | grep -qx 'secrets/store.json'; then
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
if printf '%s\n' "$names" | grep -qx 'db/quorvessan.pgdump'; then
  echo "restore: the database is a PostgreSQL dump: load it into an empty database with" \
       "pg_restore --no-owner --dbname=<database URL> $data/db/quorvessan.pgdump, then remove that file"
fi
echo "restore: restored $archive into $data; start the gateway"
