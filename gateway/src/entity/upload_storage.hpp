#pragma once
// Where uploaded files go on disk and how they get there: beneath `~/.quorvessan-world/uploads`, in
// a folder named by the entity id (or by the chat session under `chat/`). Names taken from a client
// are used only as one path component, files are written to an exclusive temporary file and linked
// into place, and an existing file is never replaced: a second upload of one name gets "name (2).ext",
// so every record keeps pointing at the content it was made for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/uploads.hpp"

namespace qv::gateway {

// The part of an upload form that is stored.
struct UploadFile {
  std::string filename;      // already one path component
  std::string content_type;  // "application/octet-stream" when the part declared none
  std::string data;
};

struct ChatUploadForm {
  UploadFile file;
  std::string session_id;  // "default" unless a "session_id" part named another
};

// The media type of a part as stored: type, subtype and parameter names lower-cased, parameter
// values as sent; "application/octet-stream" for none, an empty one or one that does not parse.
std::string upload_media_type(const std::optional<std::string>& declared);

// Whether `s` can name a folder or file directly: not empty, not "." or "..", no "/" and no NUL.
bool is_single_path_component(std::string_view s);

// A client-supplied name reduced to its final component ("../../x.txt" gives "x.txt"); none when
// nothing usable is left (empty, ".", "..").
std::optional<std::string> upload_component(std::string_view name);

// `<home>/.quorvessan-world/uploads`.
std::filesystem::path uploads_root(const std::filesystem::path& home);

// ---- where a record says its file is ----
//
// A record keeps its file's place below the data folder ("uploads/chat/…"), never the data folder's
// own path: a home restored under another path, or onto another machine, still finds its files, and
// a record never leads to a file of the home it was made in.

// The data folder of this process's home, `~/.quorvessan-world`.
std::filesystem::path home_data_folder();

// The text a record keeps for `file`, which lies in `data_folder`: its path relative to the folder.
std::string recorded_path(const std::filesystem::path& data_folder, const std::filesystem::path& file);

// The file `recorded` names now, in `data_folder`: a relative path below it; an absolute one, as
// older records kept them, from below the ".quorvessan-world" folder it passes through (whichever
// home that was) to the same place in this one. None for a path that would lead out of the data
// folder: one with "..", an absolute one through no data folder, or one naming the folder itself.
std::optional<std::filesystem::path> recorded_file(const std::filesystem::path& data_folder,
                                                   std::string_view recorded);

// The bytes of the regular file `recorded` names (as `recorded_file` maps it), opened from
// `data_folder` one folder at a time without following a link, so that no link inside the data
// folder leads the read out of it. Fails with the reason, naming the recorded path.
Result<std::string> read_recorded_file(const std::filesystem::path& data_folder, std::string_view recorded);

// The entity upload form: the first part with a non-empty file name, reduced to its last component
// (a part without any file name before it, or a name without a usable last component, fails the
// form). Fails on a malformed body, a body beyond `budget` up to that part, or a body without a file
// part.
Result<UploadFile> read_entity_upload_form(std::string_view body, std::string_view content_type,
                                           size_t budget);

// The chat upload form: the last "file" part with a non-empty name (a "file" part without a file name
// fails the form) and the "session_id" part, trimmed and reduced to one component. The whole body
// counts against `budget`.
Result<ChatUploadForm> read_chat_upload_form(std::string_view body, std::string_view content_type,
                                             size_t budget);

struct StoredFile {
  std::filesystem::path path;
  std::string filename;  // the name it was stored under
  uint64_t size_bytes = 0;
};

// Stores `data` as `filename` in `<root>/<folder>`, creating the folders (mode 0700, each synced
// into its parent). `folder` and `filename` must each be one path component. No folder on the way
// from the data folder `root` lies in (its ".quorvessan-world") is followed as a link: one that is a
// link is refused, never written through. The content goes to an exclusively created temporary
// file (mode 0600, links not followed) in the same folder, is flushed, and is linked under the first
// free name of "name.ext", "name (2).ext", "name (3).ext", …, each with "name" shortened (at a
// character boundary) when the whole would pass the 255 bytes a directory entry takes; an
// extension longer than 32 bytes is shortened with the name; the folder is synced before it returns,
// so a record made from the answer never points at a name a power cut takes. Nothing is left behind
// on failure.
Result<StoredFile> store_upload(const std::filesystem::path& root, std::string_view folder,
                                std::string_view filename, std::string_view data);

// Whether `name` is the temporary name store_upload writes an upload under before it takes its
// place (".upload-<UUID>.tmp").
bool is_upload_leftover_name(std::string_view name);
// Removes every regular file below `root` (links not followed) that a crash left under such a name,
// syncing each folder it removed one from. Call it only while no upload is being stored (at start).
// Answers how many it removed; a missing root has none.
Result<size_t> remove_upload_leftovers(const std::filesystem::path& root);

// Stores an entity upload under `<root>/<entity id>` and makes its record, whose `filename` is the
// name given even when the file on disk had to take a free variant of it. `root` is the data
// folder's `uploads`: the record's `path` is kept relative to the data folder.
Result<UploadedEntityFile> store_entity_upload(const std::filesystem::path& root, std::string_view entity_id,
                                               const UploadFile& file, const Clock& clock);

// Stores a chat upload under `<root>/chat/<session id>` and makes its record, its `path` relative
// to the data folder as above.
Result<ChatAttachment> store_chat_upload(const std::filesystem::path& root, const ChatUploadForm& form,
                                         const Clock& clock);

}  // namespace qv::gateway
