/*
 * Runs the filesystem tool against a real directory tree in a temporary folder and checks both its
 * exact output text and what is left on disk. The fixture lays out the tree, and its helpers build
 * a new tool from a config, drive the coroutine to its end and hand back the result. Two kinds of
 * failure are kept apart: a call without a usable action or path is a failed Result, while a
 * refusal by the sandbox, the policy or the system is a ToolResult with is_error set. A call may
 * carry a "_policy" value, which is merged with the base policy in the config before the action is
 * judged. Message texts are compared literally, so rewording one in the tool breaks tests here.
 */
#include "tools/filesystem_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::tools {
namespace filesystem_tool_test {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, just as an empty
// file does, so an expected empty content does not by itself show that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the missing parent folders first, which is also how SetUp creates ws, outside and other.
// An existing file is truncated, and the temporary stream closes at the end of the statement, so
// the bytes are written before the next line runs. Errors are not reported.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the text of a policy refusal. Denials are compared as dumped text, so the key names,
// their order and the spacing all count, not just the code.
std::string denial(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["type"] = "policy_denied";
  j["code"] = std::string(code);
  j["message"] = std::string(message);
  return j.dump();
}

// A workspace "ws" with a file, a folder and links leading in and out, and an "outside" folder beside
// it holding what no call may reach.
//
//   ws/a.txt = "hello"            ws/sub/inner.txt = "inner"     ws/link_in -> a.txt
//   ws/link_out_file -> ../outside/secret.txt                     ws/link_out_dir -> ../outside
//   ws/dangling_out -> ../outside/created.txt (missing)           outside/secret.txt = "secret"
//   ws_link -> ws                 other/o.txt = "other"
class FileSystemToolTest : public ::testing::Test {
 protected:
  // The roots are built from the canonical temporary path because the tool reports resolved paths;
  // if the temporary folder itself lay behind a link, expected texts such as "Wrote 3 bytes to
  // ..." would not match. Files come before links since put() also creates the folders the links
  // are placed in. The relative link targets are resolved from the folder holding the link, so
  // "../outside" means the folder beside ws.
  void SetUp() override {
    ws = fs::canonical(tmp.path()) / "ws";
    outside = fs::canonical(tmp.path()) / "outside";
    other = fs::canonical(tmp.path()) / "other";
    put(ws / "a.txt", "hello");
    put(ws / "sub" / "inner.txt", "inner");
    put(outside / "secret.txt", "secret");
    put(other / "o.txt", "other");
    fs::create_symlink("a.txt", ws / "link_in");
    fs::create_symlink("../outside/secret.txt", ws / "link_out_file");
    fs::create_symlink("../outside", ws / "link_out_dir");
    fs::create_symlink("../outside/created.txt", ws / "dangling_out");
    fs::create_directory_symlink(ws, tmp.path() / "ws_link");
  }

  // Leaves the limits at their defaults; tests that need tighter ones change them on the returned
  // copy. No policy means that only confinement to the workspace applies.
  FileSystemToolConfig config(std::optional<FileSystemPolicy> policy = std::nullopt) const {
    return FileSystemToolConfig{.workspace_root = ws.string(), .policy = std::move(policy)};
  }

  // The base policy runtime agents give their tool: both capabilities, every root the workspace.
  FileSystemPolicy agent_policy() const {
    // The values are positional: capabilities, read roots, write roots, two more root lists and
    // the strict flag. Reordering the fields of FileSystemPolicy would silently change what the
    // tests grant.
    const std::string w = ws.string();
    return FileSystemPolicy{{CapabilityId::FsRead, CapabilityId::FsWrite}, {w}, {w}, {w}, {w}, true};
  }

  // Returns the raw Result so that a test can look at a failed call. The tool is a local that the
  // coroutine uses, which works because run_coro returns only once the coroutine has produced its
  // value.
  Result<ToolResult> run(const FileSystemToolConfig& cfg, Json args) {
    FileSystemTool tool(cfg, pool);
    return qv::test::run_coro(tool.execute(std::move(args)));
  }
  // For calls that must yield a ToolResult, even one that reports an error. A failed Result is
  // recorded as a test failure and replaced by an empty ToolResult, so the checks that follow
  // still run. The message is streamed only when the expectation fails, so error() is not touched
  // on success.
  ToolResult call(const FileSystemToolConfig& cfg, Json args) {
    auto out = run(cfg, std::move(args));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : ToolResult{};
  }
  ToolResult call(Json args) { return call(config(), std::move(args)); }

  // Members are destroyed in reverse order, so the pool joins its thread before tmp is torn down.
  // Declaring tmp after the pool would let unfinished work outlive the folder it uses.
  qv::test::TempDir tmp;
  boost::asio::thread_pool pool{1};
  fs::path ws, outside, other;
};

// The schema requires only action and path. The other two depend on the action: search itself
// refuses a call without a query, and a write without content makes an empty file. The dump is
// compared as text, so key order is part of the check.
TEST_F(FileSystemToolTest, IdentityAsOfferedToModels) {
  FileSystemTool tool(config(), pool);
  EXPECT_EQ(tool.name(), "filesystem");
  EXPECT_EQ(tool.description(), "Read, write, search, and list files within the workspace");
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"type":"object","properties":{"action":{"type":"string","enum":["read","write","list","search"]},)"
      R"("path":{"type":"string"},"content":{"type":"string"},"query":{"type":"string"}},)"
      R"("required":["action","path"]})");
}

// A value of the wrong type counts as missing, and so does any key when the arguments are not an
// object. The action is looked at first: {} lacks both keys but is reported for `action`.
TEST_F(FileSystemToolTest, CallFailsOnlyWithoutActionOrPath) {
  struct Case {
    const char* args;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({})", "filesystem tool missing `action`"},
           Case{R"({"path":"a.txt"})", "filesystem tool missing `action`"},
           Case{R"({"action":7,"path":"a.txt"})", "filesystem tool missing `action`"},
           Case{R"({"action":"read"})", "filesystem tool missing `path`"},
           Case{R"({"action":"read","path":null})", "filesystem tool missing `path`"},
           Case{R"([1,2])", "filesystem tool missing `action`"},
       }) {
    SCOPED_TRACE(c.args);
    auto out = run(config(), Json::parse(c.args));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  // Action names are case sensitive. "Read" is a string, so the call passes the argument check and
  // ends as an error result rather than a failed Result.
  auto unknown = call(Json{{"action", "Read"}, {"path", "a.txt"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.output, "Unknown action: Read");
}

// Leading and doubled slashes do not make a path absolute: "/etc/hosts" means ws/etc/hosts. The
// test puts its own file there with the content "mine", so reading the machine's real file would
// show up as a different text.
TEST_F(FileSystemToolTest, PathsAreTakenInsideTheRoot) {
  put(ws / "etc" / "hosts", "mine");
  EXPECT_EQ(call(Json{{"action", "read"}, {"path", "/etc/hosts"}}).output, "mine");
  EXPECT_EQ(call(Json{{"action", "read"}, {"path", "//sub//inner.txt"}}).output, "inner");
  EXPECT_EQ(call(Json{{"action", "read"}, {"path", "link_in"}}).output, "hello");
  // Both spellings name the workspace root, which can be listed but, being a folder, not read.
  for (const char* root : {"", "/"}) {
    SCOPED_TRACE(root);
    auto listed = call(Json{{"action", "list"}, {"path", root}});
    EXPECT_FALSE(listed.is_error);
    EXPECT_NE(listed.output.find("file a.txt"), std::string::npos);
    auto read = call(Json{{"action", "read"}, {"path", root}});
    EXPECT_TRUE(read.is_error);
    EXPECT_EQ(read.output, "Not a file");
  }
}

// Every way out of the workspace we know of, for each action that could take it.
TEST_F(FileSystemToolTest, EscapeAttemptsAreRefused) {
  const std::string escapes = "path escapes workspace (sandbox violation)";
  // 5000 characters is beyond Linux's limit of 4096 for a whole path, and the 300 of long_name
  // beyond its 255 for a single entry. The two fail at different points: the first as an invalid
  // path, the second with a message of which only the system's part is checked.
  const std::string long_path(5000, 'x');
  const std::string long_name(300, 'y');
  // The length is given because construction from a plain literal would stop at the NUL and leave
  // the harmless "a.txt". The count is 5 for the name, 1 for the NUL and 25 for the rest, 31 in
  // all.
  const std::string with_nul("a.txt\0/../../outside/secret.txt", 31);
  struct Case {
    std::string action;
    std::string path;
    std::string output;
  };
  // A read needs its target to exist before containment can be judged, so "../missing" is reported
  // as not found, while a write to the equally missing "../b.txt" is refused as an escape. In
  // "sub/../../outside/secret.txt" the first ".." only returns to ws and the second one leaves it.
  // The cases through link_out_dir contain no ".." at all, so they pass only if links are resolved
  // and not just the text of the path.
  for (const Case& c : {
           Case{"read", "../outside/secret.txt", escapes},
           Case{"read", "sub/../../outside/secret.txt", escapes},
           Case{"read", "../missing", "path invalid or not found: No such file or directory"},
           Case{"read", "link_out_file", escapes},
           Case{"read", "link_out_dir/secret.txt", escapes},
           Case{"list", "link_out_dir", escapes},
           Case{"list", "..", escapes},
           Case{"search", "link_out_dir", escapes},
           Case{"search", "../outside", escapes},
           Case{"write", "../b.txt", escapes},
           Case{"write", "a/../../b.txt", escapes},
           Case{"write", "link_out_dir/new.txt", escapes},
           Case{"write", "link_out_dir/deeper/new.txt", escapes},
           Case{"write", "link_out_file", escapes},
           Case{"read", with_nul, "path invalid or not found: Invalid argument"},
           Case{"write", with_nul, "path invalid or not found: Invalid argument"},
           Case{"read", long_path, "path invalid or not found: File name too long"},
           Case{"write", long_path, "path invalid or not found: File name too long"},
       }) {
    // The path is cut to 60 characters to keep the 5000-character cases from flooding the failure
    // output.
    SCOPED_TRACE(c.action + " " + c.path.substr(0, 60));
    // Content and query go along with every action, so no case is refused merely for lacking one
    // of them.
    auto out = call(Json{{"action", c.action}, {"path", c.path}, {"content", "pwned"}, {"query", "secret"}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.output, c.output);
  }
  // A name longer than a folder entry may be is the system's refusal, not a crash or a cut name.
  auto too_long = call(Json{{"action", "write"}, {"path", long_name}, {"content", "x"}});
  EXPECT_TRUE(too_long.is_error);
  EXPECT_NE(too_long.output.find("File name too long"), std::string::npos) << too_long.output;

  // An error message alone would not show that nothing happened, so the disk is checked too.
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(tmp.path() / "b.txt"));
  EXPECT_FALSE(fs::exists(ws / "a"));  // refused before any folder was made
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "deeper"));
  // Counting entries also catches a file made under an unexpected name, such as a leftover
  // temporary file; secret.txt must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Opening the path and creating the file in the usual way would make the system follow the link
// and create outside/created.txt. The write must instead put a regular file where the link was. A
// link whose target exists inside the workspace is treated differently: it is written through, as
// a later test shows.
TEST_F(FileSystemToolTest, WriteOverADanglingLinkReplacesTheLinkNotItsTarget) {
  auto out = call(Json{{"action", "write"}, {"path", "dangling_out"}, {"content", "mine"}});
  EXPECT_FALSE(out.is_error) << out.output;
  EXPECT_FALSE(fs::exists(outside / "created.txt"));
  EXPECT_FALSE(fs::is_symlink(ws / "dangling_out"));
  EXPECT_EQ(slurp(ws / "dangling_out"), "mine");
}

// Both the workspace root and the policy roots are given through ws_link. They have to be resolved
// in the same way, because a resolved file path under ws does not lie below the unresolved text of
// ws_link and a strict policy would deny it.
TEST_F(FileSystemToolTest, RootsGivenAsLinksAreResolved) {
  const std::string linked = (tmp.path() / "ws_link").string();
  FileSystemPolicy policy{
      {CapabilityId::FsRead, CapabilityId::FsWrite}, {linked}, {linked}, {linked}, {linked}, true};
  auto cfg = FileSystemToolConfig{.workspace_root = linked, .policy = policy};
  EXPECT_EQ(call(cfg, Json{{"action", "read"}, {"path", "a.txt"}}).output, "hello");
  EXPECT_EQ(call(cfg, Json{{"action", "read"}, {"path", "link_out_file"}}).output,
            "path escapes workspace (sandbox violation)");
  auto wrote = call(cfg, Json{{"action", "write"}, {"path", "n.txt"}, {"content", "abc"}});
  // The reported path is the resolved one, under ws and not under ws_link.
  EXPECT_EQ(wrote.output, "Wrote 3 bytes to " + (ws / "n.txt").string());
  EXPECT_EQ(slurp(ws / "n.txt"), "abc");
}

// The reported size counts bytes, not characters: the two-byte "\xC3\xA9" is one letter but gives
// 2. Content that is absent or not a string, such as the number 12, is written as an empty file
// with 0 bytes and is not an error.
TEST_F(FileSystemToolTest, WriteCreatesFoldersAndReportsBytes) {
  struct Case {
    Json args;
    fs::path file;
    std::string content;
    size_t bytes;
  };
  for (const Case& c : {
           Case{Json{{"action", "write"}, {"path", "new/deeper/f.txt"}, {"content", "abcde"}},
                ws / "new/deeper/f.txt", "abcde", 5},
           Case{Json{{"action", "write"}, {"path", "empty.txt"}}, ws / "empty.txt", "", 0},
           Case{Json{{"action", "write"}, {"path", "num.txt"}, {"content", 12}}, ws / "num.txt", "", 0},
           Case{Json{{"action", "write"}, {"path", "e.txt"}, {"content", "\xC3\xA9"}}, ws / "e.txt",
                "\xC3\xA9", 2},
           Case{Json{{"action", "write"}, {"path", "x/../b.txt"}, {"content", "b"}}, ws / "b.txt", "b", 1},
           Case{Json{{"action", "write"}, {"path", "/sub/./inner.txt"}, {"content", "new"}},
                ws / "sub/inner.txt", "new", 3},
       }) {
    SCOPED_TRACE(c.args.dump());
    auto out = call(c.args);
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.output, "Wrote " + std::to_string(c.bytes) + " bytes to " + c.file.string());
    EXPECT_EQ(slurp(c.file), c.content);
  }
  // The "x/.." in "x/../b.txt" cancels out before any folder is made, so the write reaches
  // ws/b.txt without leaving an x behind.
  EXPECT_FALSE(fs::exists(ws / "x"));
}

// The new content is shorter than the old, so a write that failed to drop the old tail would be
// noticed. The mode is set to 0640 by chmod, which ignores the umask; a replacement file created
// with default permissions would normally differ from it.
TEST_F(FileSystemToolTest, WriteReplacesWholeKeepsModeAndLeavesNoTemporaryFile) {
  put(ws / "keep.txt", "a much longer old content");
  ::chmod((ws / "keep.txt").c_str(), 0640);
  auto out = call(Json{{"action", "write"}, {"path", "keep.txt"}, {"content", "short"}});
  EXPECT_FALSE(out.is_error) << out.output;
  EXPECT_EQ(slurp(ws / "keep.txt"), "short");
  // The mask keeps the nine permission bits. 0640 is read and write for the owner and read for the
  // group.
  EXPECT_EQ(fs::status(ws / "keep.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A link inside the workspace to a file inside it is written through, onto that file.
  EXPECT_FALSE(call(Json{{"action", "write"}, {"path", "link_in"}, {"content", "via link"}}).is_error);
  // The link must survive while its target changes. Replacing the entry at the given path, as is
  // done for a dangling link, would leave a.txt with its old text.
  EXPECT_EQ(slurp(ws / "a.txt"), "via link");
  EXPECT_TRUE(fs::is_symlink(ws / "link_in"));
  for (const auto& entry : fs::directory_iterator(ws)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
  }
  // A folder in the file's place, or a file in a folder's place, is the system's refusal.
  EXPECT_TRUE(call(Json{{"action", "write"}, {"path", "sub"}, {"content", "x"}}).is_error);
  EXPECT_TRUE(call(Json{{"action", "write"}, {"path", "a.txt/inside"}, {"content", "x"}}).is_error);
  EXPECT_TRUE(call(Json{{"action", "write"}, {"path", ""}, {"content", "x"}}).is_error);
  EXPECT_TRUE(call(Json{{"action", "write"}, {"path", "/"}, {"content", "x"}}).is_error);
  // The last two writes aim at ws itself, so a temporary file placed next to the target would land
  // beside the workspace. The four expected entries are ws, outside, other and ws_link.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 4)
      << "nothing may be made beside the workspace";
}

// Readers racing writers of one file see one whole version or another, never a cut or mixed one.
TEST_F(FileSystemToolTest, ConcurrentReadersNeverSeeAHalfWrittenFile) {
  // The two versions differ in both letter and length, so a cut or mixed read can equal neither of
  // them.
  const std::string small(10, 'a');
  const std::string large(200'000, 'b');
  put(ws / "shared.txt", small);
  // Four workers, one for each calling thread, so that reads and writes can overlap. On the
  // fixture's single-thread pool the jobs would run one after another and the race would not be
  // tested.
  boost::asio::thread_pool busy{4};
  // One tool serves all four threads, so execute must bear being called concurrently on the same
  // object.
  FileSystemTool tool(config(), busy);
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i) {
      auto out = qv::test::run_coro(
          tool.execute(Json{{"action", "write"}, {"path", "shared.txt"}, {"content", content}}));
      // The Result is tested before it is dereferenced. Failures are only counted here and checked
      // once on the main thread.
      if (!out || out->is_error) ++failed;
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 80; ++i) {
      auto out = qv::test::run_coro(tool.execute(Json{{"action", "read"}, {"path", "shared.txt"}}));
      // A read that fails counts as a failure and not as a torn one: the file must be there at
      // every moment, even while a writer is replacing it.
      if (!out || out->is_error) {
        ++failed;
      } else if (out->output != small && out->output != large) {
        ++torn;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, small);
  threads.emplace_back(writer, large);
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  // All threads must be joined before the counters are read and before the tool, the pool and the
  // lambdas they refer to go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(FileSystemToolTest, ReadRefusesWhatIsNotTextOrTooLarge) {
  // The explicit length keeps the trailing NUL, which a plain literal would lose.
  put(ws / "bin.dat", std::string("\xFF\xFE\x00", 3));
  // An assertion, because without the pipe the later read would give another message for a reason
  // unrelated to the tool.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  // One byte over the limit of 100 set below. Further down the file is rewritten with exactly 100
  // bytes and must be read whole, so the limit is inclusive.
  put(ws / "big.txt", std::string(101, 'z'));
  auto cfg = config();
  cfg.limits.max_read_bytes = 100;
  auto bin = call(cfg, Json{{"action", "read"}, {"path", "bin.dat"}});
  EXPECT_TRUE(bin.is_error);
  EXPECT_EQ(bin.output, "stream did not contain valid UTF-8");
  // A named pipe must not hold the call waiting for a writer.
  EXPECT_EQ(call(cfg, Json{{"action", "read"}, {"path", "pipe"}}).output, "Not a file");
  EXPECT_EQ(call(cfg, Json{{"action", "read"}, {"path", "sub"}}).output, "Not a file");
  auto big = call(cfg, Json{{"action", "read"}, {"path", "big.txt"}});
  EXPECT_TRUE(big.is_error);
  EXPECT_EQ(big.output, "file too large to read: 101 bytes (the limit is 100)");
  put(ws / "big.txt", std::string(100, 'z'));
  EXPECT_EQ(call(cfg, Json{{"action", "read"}, {"path", "big.txt"}}).output, std::string(100, 'z'));
}

// The link c points to a folder but is listed as "file", because the entry itself is classified
// and not its target.
TEST_F(FileSystemToolTest, ListSortsKindsAndDoesNotFollowLinks) {
  const fs::path d = ws / "d";
  put(d / "b", "");
  fs::create_directory(d / "a");
  fs::create_directory_symlink(d / "a", d / "c");
  // 0xFF cannot occur in UTF-8. The listing shows it as the replacement character, bytes EF BF BD,
  // so the output stays valid text even though the name on disk is not.
  put(d / "name\xFFz", "");
  auto out = call(Json{{"action", "list"}, {"path", "d"}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.output, "dir a\nfile b\nfile c\nfile name\xEF\xBF\xBDz");

  // A folder without entries is a success with no text, not an error.
  fs::create_directory(ws / "empty");
  auto empty = call(Json{{"action", "list"}, {"path", "empty"}});
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(call(Json{{"action", "list"}, {"path", "a.txt"}}).output, "Not a directory");
  EXPECT_EQ(call(Json{{"action", "list"}, {"path", "nope"}}).output,
            "path invalid or not found: No such file or directory");
}

TEST_F(FileSystemToolTest, SearchFindsTrimmedHitsRelativeToTheToolsRoot) {
  put(ws / "src" / "main.txt", "fn main() {\n  // nothing\n  let x = 1;  \r\n}\n");
  // The reported path starts at the workspace root in each round, so searching "src" still gives
  // "src/main.txt" and the result can be passed straight back as a path.
  for (const char* path : {"", "/", "src"}) {
    SCOPED_TRACE(path);
    auto out = call(Json{{"action", "search"}, {"path", path}, {"query", "x = "}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.output, "src/main.txt:3:let x = 1;");
  }
  EXPECT_EQ(call(Json{{"action", "search"}, {"path", "src"}, {"query", "Main"}}).output, "");
  EXPECT_EQ(call(Json{{"action", "search"}, {"path", "src"}, {"query", "main"}}).output,
            "src/main.txt:1:fn main() {");

  struct Case {
    Json query;
    std::string path;
    std::string output;
  };
  for (const Case& c : {
           // The query is checked before the path is resolved, so this case reports the query
           // although its folder does not exist either.
           Case{"", "does/not/exist", "search action requires `query`"},
           Case{Json(), "src", "search action requires `query`"},
           Case{5, "src", "search action requires `query`"},
           Case{"x", "a.txt", "search path must be a directory"},
           Case{"x", "nope", "path invalid or not found: No such file or directory"},
       }) {
    SCOPED_TRACE(c.output);
    Json args{{"action", "search"}, {"path", c.path}};
    // A null in the table stands for leaving the key out of the call altogether.
    if (!c.query.is_null()) args["query"] = c.query;
    auto out = call(args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.output, c.output);
  }
}

TEST_F(FileSystemToolTest, SearchSkipsLargeBinaryGitAndOutsideLinks) {
  const fs::path s = ws / "s";
  // "\nneedle" is 7 bytes, so this file is exactly 1048576 bytes, or 1 MiB, and is still searched.
  // The next one is a single byte larger and is skipped without any notice.
  put(s / "exact.txt", std::string(1048576 - 7, 'a') + "\nneedle");
  put(s / "over.txt", std::string(1048577 - 7, 'a') + "\nneedle");
  // The word comes before the invalid byte, yet there must be no hit: a file that is not valid
  // UTF-8 is skipped as a whole, not searched up to the bad byte.
  put(s / "bin.dat", std::string("needle\n\xFF", 8));
  // The name .git is skipped both as a folder, here, and as a plain file, on the next line.
  put(s / ".git" / "config", "needle");
  put(s / "deep" / ".git", "needle");
  put(s / "deep" / "er" / "f.txt", "x\nneedle here");
  put(outside / "leak.txt", "needle outside");
  // Links to files are judged by where they lead: out_link leaves the workspace and is skipped,
  // while in_link is searched and reported under its own name. A link to a folder is not entered
  // even when its target is inside, so sub/n.txt yields no hit.
  fs::create_symlink(outside / "leak.txt", s / "out_link");
  fs::create_symlink("exact.txt", s / "in_link");
  fs::create_directory_symlink(ws / "sub", s / "dir_link");
  put(ws / "sub" / "n.txt", "needle in sub");

  auto out = call(Json{{"action", "search"}, {"path", "s"}, {"query", "needle"}});
  EXPECT_FALSE(out.is_error);
  std::vector<std::string> hits;
  std::stringstream lines(out.output);
  for (std::string line; std::getline(lines, line);) hits.push_back(line);
  // The order in which the search visits files is not part of the check, so the hits are sorted
  // before comparing.
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"s/deep/er/f.txt:2:needle here", "s/exact.txt:2:needle",
                                            "s/in_link:2:needle"}));
  EXPECT_EQ(out.output.find("outside"), std::string::npos);
}

// The override changes where the search runs, but paths are still reported from the root in the
// tool's config. A hit in other/ lies outside that root and is given in full, while one under
// ws/sub becomes "sub/hit.txt" and not "hit.txt".
TEST_F(FileSystemToolTest, SearchReportsPathsFromTheToolsOwnRootWhenTheCallMovesIt) {
  put(other / "deep" / "hit.txt", "find me");
  put(ws / "sub" / "hit.txt", "find me");
  auto moved_out = call(Json{{"action", "search"},
                             {"path", ""},
                             {"query", "find me"},
                             {"_policy", {{"workspaceRoot", other.string()}}}});
  EXPECT_EQ(moved_out.output, (other / "deep" / "hit.txt").string() + ":1:find me");
  auto moved_in = call(Json{{"action", "search"},
                            {"path", ""},
                            {"query", "find me"},
                            {"_policy", {{"workspaceRoot", (ws / "sub").string()}}}});
  EXPECT_EQ(moved_in.output, "sub/hit.txt:1:find me");
}

TEST_F(FileSystemToolTest, SearchStopsAtItsBoundsAndSaysSo) {
  // Each file is 16 bytes and holds two hits, so a complete search finds 40.
  for (int i = 0; i < 20; ++i) put(ws / "many" / ("f" + std::to_string(i) + ".txt"), "hit one\nhit two\n");
  struct Case {
    const char* name;
    void (*set)(FileSystemLimits&);
    std::string reason;
    size_t max_hits;
  };
  // Upper bounds follow from the limits. Five entries are at most five files, or 10 hits; 48 bytes
  // are three files of 16, or 6 hits. A hit such as "many/f0.txt:1:hit one" is 21 characters, or
  // 22 for a two-digit file, so the fifth hit crosses 100 and the search stops there.
  for (const Case& c : {
           Case{"entries", [](FileSystemLimits& l) { l.max_search_entries = 5; },
                "[search stopped early: visited 5 files and folders; the hits above are incomplete]", 10},
           Case{"bytes", [](FileSystemLimits& l) { l.max_search_bytes_read = 16 * 3; },
                "[search stopped early: read 48 bytes of files; the hits above are incomplete]", 6},
           Case{"output", [](FileSystemLimits& l) { l.max_search_output_bytes = 100; },
                "[search stopped early: the hits reached 100 bytes; the hits above are incomplete]", 5},
       }) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.set(cfg.limits);
    auto out = call(cfg, Json{{"action", "search"}, {"path", "many"}, {"query", "hit"}});
    EXPECT_FALSE(out.is_error);
    // The notice is the last line, and each hit before it ends with a newline, so the number of
    // newlines in the output equals the number of hits.
    const size_t cut = out.output.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << out.output;
    EXPECT_EQ(out.output.substr(cut + 1), c.reason);
    const auto hits = static_cast<size_t>(std::count(out.output.begin(), out.output.end(), '\n'));
    EXPECT_GE(hits, 1u);
    EXPECT_LE(hits, c.max_hits);
  }
  auto cfg = config();
  auto whole = call(cfg, Json{{"action", "search"}, {"path", "many"}, {"query", "hit"}});
  // 40 hits joined by newlines have 39 separators. A notice would add another, so this also shows
  // that the default limits do not cut the search short.
  EXPECT_EQ(std::count(whole.output.begin(), whole.output.end(), '\n'), 39);
}

TEST_F(FileSystemToolTest, PolicyDecisions) {
  const std::string w = ws.string();
  const std::string o = other.string();
  const std::string missing_root = (tmp.path() / "missing").string();
  // Builds a strict policy in which only capabilities, read roots and write roots vary. Under
  // strict an empty list grants nothing, whereas in a loose policy empty lists restrict nothing.
  auto strict = [&](std::vector<CapabilityId> caps, std::vector<std::string> read,
                    std::vector<std::string> write) {
    return FileSystemPolicy{std::move(caps), std::move(read), std::move(write), {w}, {w}, true};
  };
  // The message names the full resolved path, not the "o.txt" given in the call.
  const std::string outside_read =
      "action 'read' denied for path '" + (other / "o.txt").string() + "' (outside allowed roots)";
  struct Case {
    std::string name;
    std::optional<FileSystemPolicy> policy;
    Json args;
    std::string output;  // empty: the action goes ahead
  };
  // An empty list in the override keeps the base list. That matters for a loose policy limited to
  // fs.read: were its list replaced by an empty one, the write would go ahead. One unknown
  // capability voids the whole override, root included, which is why a.txt, found only in ws, can
  // still be read. A root that cannot be resolved denies the action even if another root covers
  // the path. In the array form the values go by position, with the root first and the
  // capabilities second.
  const std::vector<Case> cases = {
      {"agent policy moved with readRoots", agent_policy(),
       Json{{"action", "read"}, {"path", "o.txt"}, {"_policy", {{"workspaceRoot", o}, {"readRoots", {o}}}}},
       ""},
      {"empty readRoots keeps the base roots", agent_policy(),
       Json{{"action", "read"},
            {"path", "o.txt"},
            {"_policy", {{"workspaceRoot", o}, {"readRoots", Json::array()}}}},
       denial("FS_PATH_NOT_ALLOWED", outside_read)},
      {"empty readRoots in place keeps the workspace readable", agent_policy(),
       Json{{"action", "read"}, {"path", "a.txt"}, {"_policy", {{"readRoots", Json::array()}}}}, ""},
      {"empty capabilities never loosen a loose policy",
       FileSystemPolicy{{CapabilityId::FsRead}, {}, {}, {}, {}, false},
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", {{"allowedCapabilities", Json::array()}}}},
       denial("FS_CAPABILITY_DENIED", "capability 'fs.write' is not allowed")},
      {"override narrows capabilities", agent_policy(),
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", {{"allowedCapabilities", {"fs.read"}}}}},
       denial("FS_CAPABILITY_DENIED", "capability 'fs.write' is not allowed")},
      {"unknown capability voids the whole override", agent_policy(),
       Json{{"action", "read"},
            {"path", "a.txt"},
            {"_policy",
             {{"workspaceRoot", o}, {"readRoots", {o}}, {"allowedCapabilities", {"fs.everything"}}}}},
       ""},
      {"override cannot clear strict", strict({CapabilityId::FsRead}, {w}, {}),
       Json{{"action", "write"},
            {"path", "w.txt"},
            {"_policy", {{"strict", false}, {"allowedCapabilities", Json::array()}}}},
       denial("FS_CAPABILITY_DENIED", "capability 'fs.write' is not allowed")},
      {"strict with no capabilities", strict({}, {w}, {w}), Json{{"action", "read"}, {"path", "a.txt"}},
       denial("FS_CAPABILITY_DENIED", "capability 'fs.read' is not allowed")},
      {"strict with no write roots", strict({CapabilityId::FsWrite}, {w}, {}),
       Json{{"action", "write"}, {"path", "w.txt"}},
       denial("FS_PATH_NOT_ALLOWED",
              "action 'write' denied for path '" + w + "/w.txt' (outside allowed roots)")},
      {"one invalid root denies even when another covers",
       strict({CapabilityId::FsRead}, {w, missing_root}, {}), Json{{"action", "read"}, {"path", "a.txt"}},
       denial("FS_POLICY_ROOT_INVALID", "configured root is invalid: " + missing_root)},
      {"root with a NUL byte is invalid", agent_policy(),
       Json{{"action", "list"}, {"path", ""}, {"_policy", {{"listRoots", {std::string("/tmp\0/x", 7)}}}}},
       denial("FS_POLICY_ROOT_INVALID", "configured root is invalid: " + std::string("/tmp\0/x", 7))},
      {"outside the roots under strict", strict({CapabilityId::FsRead}, {(ws / "sub").string()}, {}),
       Json{{"action", "read"}, {"path", "a.txt"}},
       denial("FS_PATH_NOT_ALLOWED",
              "action 'read' denied for path '" + w + "/a.txt' (outside allowed roots)")},
      {"loose roots only validate", FileSystemPolicy{{}, {(ws / "sub").string()}, {}, {}, {}, false},
       Json{{"action", "read"}, {"path", "a.txt"}}, ""},
      {"loose and empty allows write", FileSystemPolicy{{}, {}, {}, {}, {}, false},
       Json{{"action", "write"}, {"path", "w.txt"}}, ""},
      {"no base policy ignores override lists", std::nullopt,
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", {{"allowedCapabilities", {"fs.read"}}}}}, ""},
      {"array form", agent_policy(),
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", Json::array({nullptr, {"fs.read"}})}},
       denial("FS_CAPABILITY_DENIED", "capability 'fs.write' is not allowed")},
      {"array of seven values is ignored", agent_policy(),
       Json{{"action", "write"},
            {"path", "w.txt"},
            {"_policy",
             Json::array(
                 {nullptr, {"fs.read"}, Json::array(), Json::array(), Json::array(), Json::array(), 1})}},
       ""},
      {"wrong types are ignored", agent_policy(),
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", {{"allowedCapabilities", "fs.read"}}}}, ""},
      {"a string is ignored", agent_policy(),
       Json{{"action", "write"}, {"path", "w.txt"}, {"_policy", "fs.read"}}, ""},
  };
  // The cases share one tree, so w.txt may remain from an earlier permitted write. Denials are
  // therefore judged by the output and not by the file's absence.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = call(config(c.policy), c.args);
    if (c.output.empty()) {
      EXPECT_FALSE(out.is_error) << out.output;
    } else {
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(out.output, c.output);
    }
  }
}

TEST_F(FileSystemToolTest, PolicyOverrideMovesTheRootButNeverItsConfinement) {
  // Without a base policy only the workspace root moves; paths stay inside the moved root.
  auto moved = Json{{"workspaceRoot", other.string()}};
  EXPECT_EQ(call(Json{{"action", "read"}, {"path", "o.txt"}, {"_policy", moved}}).output, "other");
  // From the moved root this path leads back to the tool's own workspace. It is refused all the
  // same, since the moved root replaces the configured one and is not added to it.
  EXPECT_EQ(call(Json{{"action", "read"}, {"path", "../ws/a.txt"}, {"_policy", moved}}).output,
            "path escapes workspace (sandbox violation)");
  // A null root counts as not given, so the configured workspace stays in force.
  EXPECT_EQ(
      call(Json{{"action", "read"}, {"path", "a.txt"}, {"_policy", {{"workspaceRoot", nullptr}}}}).output,
      "hello");
  struct Case {
    std::string root;
    std::string output;
  };
  // A root that is given but cannot be resolved fails the call; it does not fall back to the
  // configured workspace, where a.txt would have been found. The length 9 keeps the part after the
  // NUL.
  for (const Case& c : {
           Case{(tmp.path() / "nowhere").string(), "workspace_root invalid: No such file or directory"},
           Case{std::string("/tmp\0/etc", 9), "workspace_root invalid: Invalid argument"},
           Case{"", "workspace_root invalid: No such file or directory"},
       }) {
    SCOPED_TRACE(c.output);
    auto out = call(Json{{"action", "read"}, {"path", "a.txt"}, {"_policy", {{"workspaceRoot", c.root}}}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.output, c.output);
  }
}

}  // namespace filesystem_tool_test
}  // namespace qv::tools
