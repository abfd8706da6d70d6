/*
 * Checks how uploaded files get from a multipart request body to disk and back. A body is built by
 * hand, one of the form readers turns it into a file name and data, and a store function writes it
 * below an uploads root and returns a record, which the tests compare with the bytes, modes and
 * names found on disk. Reading must succeed before storing, since the store functions take the
 * parsed form. The fixture gives each of its tests a private home folder and a clock set to one
 * instant, so paths and timestamps can be compared exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "gateway/src/entity/multipart.hpp"
#include "gateway/src/entity/upload_storage.hpp"

namespace qv::gateway {
namespace fs = std::filesystem;
namespace entity_upload_storage_test {

class UploadStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh uuid keeps tests that run at the same time out of each other's folders, so files()
    // can be compared with an exact list.
    home_ = fs::temp_directory_path() / ("qv-uploads-" + new_uuid());
    fs::create_directories(home_);
    // The joins in the tests show the layout: the root is `.quorvessan-world/uploads` below the
    // home. A record's path starts at `uploads`, one level above this root, so it has to be joined
    // to the data folder and not to root_.
    root_ = uploads_root(home_);
  }
  // remove_all deletes a symbolic link itself and leaves its target alone, so the links some tests
  // plant are no obstacle here.
  void TearDown() override { fs::remove_all(home_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string and no error, so expected contents are
    // non-empty: a match then also proves that the file exists.
    ss << in.rdbuf();
    return ss.str();
  }

  // Every regular file beneath the uploads root, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // The iterator would throw on a missing folder, and a refused upload may leave no root at all.
    // No root counts as no files.
    if (!fs::exists(root_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // is_directory() looks through links, so a link to a folder is left out of the list while a
      // link to a file is in it. The iterator does not descend into linked folders by default.
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root_).string());
    }
    // Directory order is unspecified, so the names are sorted bytewise to make whole lists
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path home_;
  fs::path root_;
  ManualClock clock_{parse_rfc3339("2026-02-01T10:00:00Z").value()};
};

// The boundary here must stay the one the part builders and kEnd write out, or the readers would
// find no parts.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The part carries no Content-Type of its own, which is why the stored record ends up as
// application/octet-stream. The last CRLF belongs to the delimiter that follows, not to the data:
// "hello" is stored as 5 bytes. Names are inserted unescaped, so a quote in one would break the
// header.
std::string file_part(std::string_view field, std::string_view filename, std::string_view data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
         std::string(filename) + "\"\r\n\r\n" + std::string(data) + "\r\n";
}
// Without a filename parameter the part is a plain field, even when the field is called "file".
std::string field_part(std::string_view field, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}
constexpr std::string_view kEnd = "--XyZ--\r\n";

TEST(UploadNames, SinglePathComponents) {
  // Both kinds of slash separate, and what follows the last one is the name: `a\b\c.doc` gives
  // `c.doc`. `dir/` leaves nothing after the slash and `a/..` leaves `..`, and neither can name a
  // file, so there is no result.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"x.txt", "x.txt"},       {"../../x.txt", "x.txt"}, {"/etc/passwd", "passwd"},
      {"a\\b\\c.doc", "c.doc"}, {"..", std::nullopt},     {".", std::nullopt},
      {"", std::nullopt},       {"dir/", std::nullopt},   {"a/..", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upload_component(in), out) << in;
  // This check judges the whole string and cuts nothing: `a/b` is refused here, although
  // upload_component would reduce such a string to its last part.
  for (const char* bad : {"", ".", "..", "a/b", "../e"}) EXPECT_FALSE(is_single_path_component(bad)) << bad;
  EXPECT_TRUE(is_single_path_component("e-42"));
}

TEST_F(UploadStorage, TraversalNameStaysInsideTheEntityFolder) {
  const std::string body = file_part("file", "../../x.txt", "hello") + std::string(kEnd);
  auto form = read_entity_upload_form(body, kType, kUploadBodyLimit);
  ASSERT_TRUE(form) << form.error().message();
  auto record = store_entity_upload(root_, "e1", *form, clock_);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->filename, "x.txt");
  EXPECT_EQ(record->entity_id, "e1");
  EXPECT_EQ(record->content_type, "application/octet-stream");
  EXPECT_EQ(record->size_bytes, 5u);
  // The fixture's instant was given with `Z`; the record spells the same offset as `+00:00`.
  EXPECT_EQ(record->uploaded_at, "2026-02-01T10:00:00+00:00");
  // Kept below the data folder, never by the home's own path.
  EXPECT_EQ(record->path, "uploads/e1/x.txt");
  EXPECT_EQ(files(), std::vector<std::string>{"e1/x.txt"});
  const fs::path file = home_ / ".quorvessan-world" / record->path;
  EXPECT_EQ(slurp(file), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the file is open to its owner
  // alone, and so is the entity folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "e1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UploadStorage, SameNameTwiceGivesTwoFiles) {
  UploadFile first{"report.pdf", "application/pdf", "one"};
  UploadFile second{"report.pdf", "application/pdf", "two"};
  auto a = store_entity_upload(root_, "e1", first, clock_);
  auto b = store_entity_upload(root_, "e1", second, clock_);
  // The third store finds both the bare name and `(2)` taken and moves on to `(3)`. Numbering
  // starts at 2 because the first file keeps the bare name.
  auto c = store_entity_upload(root_, "e1", second, clock_);
  ASSERT_TRUE(a && b && c);
  // The records keep the given name; the files on disk are apart.
  EXPECT_EQ(b->filename, "report.pdf");
  EXPECT_EQ(c->filename, "report.pdf");
  EXPECT_EQ(fs::path(b->path).filename(), "report (2).pdf");
  EXPECT_EQ(fs::path(c->path).filename(), "report (3).pdf");
  EXPECT_EQ(slurp(home_ / ".quorvessan-world" / a->path), "one");
  EXPECT_EQ(slurp(home_ / ".quorvessan-world" / b->path), "two");
  // A space sorts before a dot, so the numbered names come ahead of `report.pdf`.
  EXPECT_EQ(files(), (std::vector<std::string>{"e1/report (2).pdf", "e1/report (3).pdf", "e1/report.pdf"}));
}

TEST_F(UploadStorage, NamesLongerThanADirectoryEntryAreShortenedKeepingTheExtension) {
  // 304 bytes, where a directory entry holds at most 255 on common file systems. The accented name
  // is 150 characters of two bytes plus `.txt`, also 304, and the long extension makes 296.
  const std::string ascii = std::string(300, 'a') + ".pdf";
  // Two-byte characters: a cut must not split one.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  accented += ".txt";
  const std::string long_extension = "notes." + std::string(290, 'x');
  const struct {
    std::string given;
    std::string ends_with;
  } cases[] = {{ascii, ".pdf"}, {accented, ".txt"}, {long_extension, "xxx"}};
  for (const auto& c : cases) {
    auto first = store_upload(root_, "e1", c.given, "one");
    auto second = store_upload(root_, "e1", c.given, "two");
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_TRUE(second) << second.error().joined();
    for (const auto* stored : {&*first, &*second}) {
      EXPECT_LE(stored->filename.size(), 255u);
      // The lower bound shows that no more is cut than needed. Beside `.txt` there is room for 251
      // bytes, which hold 125 two-byte characters or 250 bytes, so a name of 254 still fits the
      // range.
      EXPECT_GE(stored->filename.size(), 250u);
      // Half a character at the cut would be invalid UTF-8 and would come back changed from
      // lossy_utf8.
      EXPECT_EQ(lossy_utf8(stored->filename), stored->filename);  // still whole characters
      EXPECT_EQ(fs::path(stored->path).filename().string(), stored->filename);
    }
    EXPECT_TRUE(first->filename.ends_with(c.ends_with)) << first->filename;
    // An over-long extension is cut with the name; a short one stays after the marker.
    EXPECT_TRUE(second->filename.ends_with(" (2)" + (c.ends_with == "xxx" ? std::string() : c.ends_with)))
        << second->filename;
    // store_upload reports the path to open directly and the name used on disk, unlike the entity
    // record, whose path is relative and whose name is the one given.
    EXPECT_EQ(slurp(first->path), "one");
    EXPECT_EQ(slurp(second->path), "two");
  }
  // The entity's record keeps the name as given.
  auto record = store_entity_upload(root_, "e2", UploadFile{ascii, "application/pdf", "x"}, clock_);
  ASSERT_TRUE(record) << record.error().joined();
  EXPECT_EQ(record->filename, ascii);
}

TEST_F(UploadStorage, ExistingLinkIsNeverFollowedOrReplaced) {
  fs::create_directories(root_ / "e1");
  const fs::path outside = home_ / "outside.txt";
  std::ofstream(outside) << "keep";
  // The link takes the name just as a file would, so the upload moves on to `x (2).txt` and the
  // link's target keeps its content.
  fs::create_symlink(outside, root_ / "e1" / "x.txt");
  auto r = store_upload(root_, "e1", "x.txt", "new");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->filename, "x (2).txt");
  EXPECT_EQ(slurp(outside), "keep");

  // A folder that is a link is refused rather than written through.
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", root_ / "e2");
  EXPECT_FALSE(store_upload(root_, "e2", "x.txt", "new"));
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));

  // So is any folder on the way from the data folder: `uploads` itself, or `uploads/chat`.
  for (const fs::path& linked : {root_ / "chat", root_}) {
    SCOPED_TRACE(linked.string());
    // Clears what the earlier steps left, including the links below the root. The linked folder
    // survives because remove_all does not follow links.
    fs::remove_all(root_);
    // A link at `uploads/chat` needs its parent to exist, while a link at the root itself needs
    // that place to be free.
    if (linked != root_) fs::create_directories(root_);
    fs::create_directory_symlink(home_ / "elsewhere", linked);
    auto refused = store_chat_upload(root_, ChatUploadForm{UploadFile{"x.txt", "t", "d"}, "s"}, clock_);
    ASSERT_FALSE(refused);
    // The message is checked as well, so a refusal for some other reason does not pass for this
    // one.
    EXPECT_NE(refused.error().message().find("is a symbolic link"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
    fs::remove(linked);
  }
}

TEST_F(UploadStorage, IdsMustBeOnePathComponent) {
  // An id is not trimmed down as a file name is: `../e1` is refused outright and does not become
  // `e1`, which would put the file into another entity's folder.
  for (const char* id : {"..", ".", "", "a/b", "../e1"}) {
    EXPECT_FALSE(store_entity_upload(root_, id, UploadFile{"x.txt", "t", "d"}, clock_)) << id;
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(UploadStorage, BodyOneByteOverTheBudgetWritesNothing) {
  std::string body = file_part("file", "big.bin", std::string(1000, 'a')) + std::string(kEnd);
  {
    // The limit is inclusive: one byte less than the body fails, and exactly the body's size
    // passes further down. The chat form needs the budget for the whole body because it reads on
    // to the end, where a later file could still replace this one.
    auto form = read_chat_upload_form(body, kType, body.size() - 1);
    ASSERT_FALSE(form);
    EXPECT_TRUE(files().empty());
  }
  {
    // The entity form stops after its file part: its budget ends with that part's delimiter.
    const size_t part_end = body.find("--XyZ", 1) + std::string_view("--XyZ").size();
    EXPECT_FALSE(read_entity_upload_form(body, kType, part_end - 1));
    EXPECT_TRUE(read_entity_upload_form(body, kType, part_end));
  }
  auto form = read_chat_upload_form(body, kType, body.size());
  ASSERT_TRUE(form) << form.error().message();
  auto stored = store_chat_upload(root_, *form, clock_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size_bytes, 1000u);
  EXPECT_EQ(files(), std::vector<std::string>{"chat/default/big.bin"});
}

TEST_F(UploadStorage, EntityFormPicksTheFirstNamedFile) {
  struct Case {
    std::string body;
    std::optional<std::string> stored;  // file name and content "name:data"; none: refused
  };
  // An empty filename, as a browser sends for a file input left blank, is passed over. A plain
  // field ahead of the file refuses the form, and so does a body with no named file at all. Parts
  // after the chosen one do not matter.
  const Case cases[] = {
      {file_part("f", "", "skipped") + file_part("g", "b.txt", "B") + std::string(kEnd), "b.txt:B"},
      {file_part("g", "b.txt", "B") + file_part("h", "c", "C") + std::string(kEnd), "b.txt:B"},
      // A name given without a usable last component is refused, not passed over.
      {file_part("f", "..", "x") + file_part("g", "b.txt", "B") + std::string(kEnd), std::nullopt},
      {file_part("f", "dir/", "x") + std::string(kEnd), std::nullopt},
      {field_part("note", "x") + file_part("file", "a.txt", "A") + std::string(kEnd), std::nullopt},
      {file_part("f", "", "skipped") + std::string(kEnd), std::nullopt},
      {std::string(kEnd), std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = read_entity_upload_form(c.body, kType, kUploadBodyLimit);
    if (!c.stored) {
      EXPECT_FALSE(form) << c.body;
      continue;
    }
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ(form->filename + ":" + form->data, *c.stored);
  }
  EXPECT_FALSE(read_entity_upload_form("x", "application/json", kUploadBodyLimit));
}

TEST(UploadMediaType, NormalisedOrOctetStream) {
  // Type, subtype and parameter name are lower-cased but the parameter's value keeps its case,
  // hence `charset=UTF-8`. One malformed piece discards the whole value: `text/plain; nonsense`
  // does not fall back to `text/plain`.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"text/plain", "text/plain"},
      {"Text/HTML; Charset=UTF-8", "text/html; charset=UTF-8"},
      {std::nullopt, "application/octet-stream"},
      {"", "application/octet-stream"},
      {"   ", "application/octet-stream"},
      {"text", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"te xt/plain", "application/octet-stream"},
      {"text/plain; nonsense", "application/octet-stream"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upload_media_type(in), out) << in.value_or("(none)");
}

TEST_F(UploadStorage, ChatFormSessionAndLastFile) {
  struct Case {
    std::string body;
    std::string session;
    std::string file;
  };
  // The session id is trimmed and cut to its last component, so `../../etc` gives `etc`. Blank or
  // unusable ids fall back to `default`, where an entity id would be refused. Of several files the
  // last one wins, the opposite of the entity form.
  const Case cases[] = {
      {file_part("file", "a.txt", "A") + std::string(kEnd), "default", "a.txt:A"},
      {field_part("session_id", "   ") + file_part("file", "a.txt", "A") + std::string(kEnd), "default",
       "a.txt:A"},
      {field_part("session_id", "  s-1 ") + file_part("file", "a.txt", "A") +
           file_part("file", "b.txt", "B") + field_part("other", "x") + std::string(kEnd),
       "s-1", "b.txt:B"},
      {field_part("session_id", "../../etc") + file_part("file", "a.txt", "A") + std::string(kEnd), "etc",
       "a.txt:A"},
      {field_part("session_id", "..") + file_part("file", "a.txt", "A") + std::string(kEnd), "default",
       "a.txt:A"},
  };
  for (const auto& c : cases) {
    auto form = read_chat_upload_form(c.body, kType, kUploadBodyLimit);
    ASSERT_TRUE(form) << c.body << ": " << form.error().message();
    EXPECT_EQ(form->session_id, c.session);
    EXPECT_EQ(form->file.filename + ":" + form->file.data, c.file);
  }
  // A part without a filename is no file, and a session id alone is not enough: both forms are
  // refused.
  EXPECT_FALSE(
      read_chat_upload_form(field_part("file", "no filename") + std::string(kEnd), kType, kUploadBodyLimit));
  EXPECT_FALSE(
      read_chat_upload_form(field_part("session_id", "s") + std::string(kEnd), kType, kUploadBodyLimit));

  auto form = read_chat_upload_form(
      field_part("session_id", "s-1") + file_part("file", "a.txt", "A") + std::string(kEnd), kType,
      kUploadBodyLimit);
  ASSERT_TRUE(form);
  auto att = store_chat_upload(root_, *form, clock_);
  ASSERT_TRUE(att) << att.error().message();
  EXPECT_EQ(att->session_id, "s-1");
  EXPECT_EQ(att->path, "uploads/chat/s-1/a.txt");
}

// A record's path read in a data folder: relative ones below it, an older record's whole path (of
// any home) through the same place in this one, and nothing that leads out of it.
TEST_F(UploadStorage, RecordedPathsReadOnlyFromThisDataFolder) {
  const fs::path data = home_ / ".quorvessan-world";
  fs::create_directories(data / "uploads" / "chat" / "s");
  std::ofstream(data / "uploads" / "chat" / "s" / "a.txt") << "here";
  std::ofstream(home_ / "outside.txt") << "outside";
  // An absolute path is read by what follows the data folder's name, so one from another home
  // lands on the same relative place here. Without that folder name in it, or with `..` leading
  // out of the folder, there is no file. The data folder itself is not a file either.
  const struct {
    std::string recorded;
    std::optional<fs::path> file;  // below `data`
  } cases[] = {
      {"uploads/chat/s/a.txt", fs::path("uploads/chat/s/a.txt")},
      {"/home/olduser/.quorvessan-world/uploads/chat/s/a.txt", fs::path("uploads/chat/s/a.txt")},
      {(data / "uploads/chat/s/a.txt").string(), fs::path("uploads/chat/s/a.txt")},
      {"/srv/elsewhere/uploads/chat/s/a.txt", std::nullopt},
      {"../outside.txt", std::nullopt},
      {"uploads/../../outside.txt", std::nullopt},
      {"/home/olduser/.quorvessan-world/../outside.txt", std::nullopt},
      {"/home/olduser/.quorvessan-world", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    const auto file = recorded_file(data, c.recorded);
    EXPECT_EQ(file, c.file ? std::optional<fs::path>(data / *c.file) : std::nullopt);
    auto bytes = read_recorded_file(data, c.recorded);
    // A refused read counts as empty here, which cannot be mistaken for the real file because that
    // one holds "here".
    EXPECT_EQ(bytes ? *bytes : "", c.file ? "here" : "");
  }
  // A link inside the data folder is not followed out of it, neither as a folder nor as the file.
  fs::create_directory_symlink(home_, data / "uploads" / "away");
  // Both recorded paths look as if they stay inside the data folder; it takes a look at the file
  // system to see that they leave it. The target outside.txt exists, so following either link
  // would yield bytes.
  fs::create_symlink(home_ / "outside.txt", data / "uploads" / "chat" / "s" / "b.txt");
  for (const char* recorded : {"uploads/away/outside.txt", "uploads/chat/s/b.txt"}) {
    EXPECT_FALSE(read_recorded_file(data, recorded)) << recorded;
  }
  EXPECT_EQ(recorded_path(data, data / "uploads" / "chat" / "s" / "a.txt"), "uploads/chat/s/a.txt");
  // A file outside the data folder has no relative form, so its path is recorded whole.
  EXPECT_EQ(recorded_path(data, home_ / "outside.txt"), (home_ / "outside.txt").string());
}

}  // namespace entity_upload_storage_test
}  // namespace qv::gateway
