#pragma once
// The backup archive: one tar holding everything of a gateway's data folder that a person would
// lose with the machine, laid out as the data folder itself, so that extracting it into an empty
// `~/.quorvessan-world` restores it:
//
//   db/quorvessan.sqlite3   a consistent copy of the SQLite database (db/quorvessan.pgdump: pg_dump's
//                           custom format, when the database lives on a PostgreSQL server)
//   vaults/                 the password vaults (sealed under their master passwords)
//   vault/                  the workspace mirror: notes, chat transcripts, run notes
//   uploads/                the files uploaded to entities and chats
//   secrets/store.json      the encrypted secret store, sealed
//   quorvessan-backup-end   the end mark, always the last member: an archive cut short (a copy or an
//                           upload that did not finish) lacks it, even when cut between two members,
//                           which tar itself lets pass
//
// Never in it: the secret store's key (secrets/store.key), which would open every stored secret and
// is kept apart by the operator; the configuration file; the gateway token. scripts/backup.sh
// writes the same layout by hand, and scripts/restore.sh puts either back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::gateway::backup {

// The last member of every backup archive, and what it holds (scripts/backup.sh writes the same).
inline constexpr std::string_view kEndMarkMember = "quorvessan-backup-end";
inline constexpr std::string_view kEndMarkText = "quorvessan-world backup, complete\n";

// The folders of a gateway's data that a backup takes, by where they live on this machine.
struct BackupSources {
  std::filesystem::path vaults;        // archived as vaults/
  std::filesystem::path mirror;        // archived as vault/
  std::filesystem::path uploads;       // archived as uploads/
  std::filesystem::path secret_store;  // its store.json only, archived as secrets/store.json

  // Those of the gateway whose user's home folder is `home` (the mirror where
  // QUORVESSAN_WORLD_VAULT_ROOT puts it).
  static BackupSources of_home(const std::filesystem::path& home);
};

// The archive of one backup: the database export as `database_member` ("db/quorvessan.sqlite3" or
// "db/quorvessan.pgdump"), then every folder and regular file of the sources, then the end mark;
// folders 0700, files 0600. A source that does not exist yet is left out, as are symbolic links and
// other special files inside, and the vaults or uploads folder when it is itself a link (the
// mirror's folder may be one); a file removed while the archive is made is passed over; a file or
// folder that cannot be read fails the whole archive with its path and the reason. Blocking: run it
// on the file pool.
Result<std::string> build_backup_archive(std::string_view database_member, std::string_view database_bytes,
                                         const BackupSources& sources, Timestamp at);

}  // namespace qv::gateway::backup
