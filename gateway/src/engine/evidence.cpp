/*
 * Measures what a run did to its folder by comparing two readings of git's state. snapshot() reads
 * the head, the uncommitted paths and a content digest before the run; collect() reads them again
 * afterwards and reports the differences. Both reach the repository through git(), whose empty
 * optional stands for failure, while the parsers work on its text alone. Apart from that,
 * FolderUse keeps a process-wide registry keyed by device and inode under one mutex, in which
 * overlapping uses by different runs mark each other as shared.
 */
#include "gateway/src/engine/evidence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "common/crypto.hpp"
#include "common/unicode.hpp"
#include "gateway/src/policy/repository_git.hpp"

namespace qv::gateway::evidence {

namespace {

constexpr std::chrono::seconds kGitTimeout{60};

// An unsigned 32-bit decimal with at most one leading '+'.
std::optional<uint32_t> read_u32(std::string_view word) {
  // from_chars takes no plus sign itself, so one is dropped here: "+7" gives 7, while "++7" and a
  // lone "+" fail the digit test below.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // 4294967295 is the largest number that passes; 4294967296 sets ec and gives none instead of a
  // wrapped value.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> git(std::shared_ptr<const FileDescriptor> folder,
                                                       std::vector<std::string> args) {
  // The run may have written the repository's configuration, attributes and hooks: the gateway's
  // reads never start anything they name.
  policy::RepositoryGitCall call;
  call.args = std::move(args);
  call.timeout = kGitTimeout;
  auto result = co_await policy::run_repository_git(std::move(folder), std::move(call));
  if (!result || !result->success()) co_return std::nullopt;
  co_return std::move(result->out);
}

std::vector<std::string> work_tree_paths(std::string_view status) {
  std::vector<std::string> paths;
  // Records end in NUL; a rename's record is followed by one more holding its old path.
  auto next = [&](std::string_view& record) {
    if (status.empty()) return false;
    // Without a closing NUL the rest of the text is the last record, and status becomes empty so
    // that the next call returns false.
    const size_t end = status.find('\0');
    record = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
    return true;
  };
  // The `n`th blank-separated field of `record` and the rest after it.
  auto field = [](std::string_view record, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const size_t blank = record.find(' ');
      if (blank == std::string_view::npos) return std::string_view{};
      record.remove_prefix(blank + 1);
    }
    return record.substr(0, record.find(' '));
  };
  // Unlike field, this keeps everything after the `n`th blank, so a path such as "a b.txt" stays
  // whole.
  auto after = [](std::string_view record, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const size_t blank = record.find(' ');
      if (blank == std::string_view::npos) return std::string_view{};
      record.remove_prefix(blank + 1);
    }
    return record;
  };
  std::string_view record;
  while (next(record)) {
    // Guards front() against an empty record and substr(2) below, which throws when fewer than two
    // characters are there.
    if (record.size() < 2) continue;
    const char kind = record.front();
    std::string_view path;
    std::string_view work_mode;
    if (kind == '?') {
      path = record.substr(2);
      // An untracked record carries no mode, so it gets that of a plain file and passes the mode
      // test below.
      work_mode = "100644";
    } else if (kind == '1') {  // 1 XY sub mH mI mW hH hI path
      work_mode = field(record, 5);
      path = after(record, 8);
    } else if (kind == '2') {  // 2 XY sub mH mI mW hH hI Xscore path, then the old path
      work_mode = field(record, 5);
      path = after(record, 9);
      std::string_view old_path;
      // The old path has to be consumed here. Left in place it would be read as a record of its
      // own: an old name "?ab" would pass for an untracked file "b".
      next(old_path);
    } else if (kind == 'u') {  // u XY sub m1 m2 m3 mW h1 h2 h3 path
      work_mode = field(record, 6);
      path = after(record, 10);
    } else {
      continue;
    }
    // Gone from the work tree, or a submodule: no content of its own to read.
    if (path.empty() || work_mode == "000000" || work_mode == "160000") continue;
    paths.emplace_back(path);
  }
  return paths;
}

boost::asio::awaitable<std::optional<std::string>> dirty_fingerprint(
    std::shared_ptr<const FileDescriptor> folder) {
  // With -z git prints paths unquoted, so they can be handed to hash-object as they are. Listing
  // all untracked files names each file in a new directory, where the default would give only the
  // directory, which has no content to hash.
  std::vector<std::string> status_args{"status", "--porcelain=v2", "-z", "--untracked-files=all"};
  auto status = co_await git(folder, std::move(status_args));
  if (!status) co_return std::nullopt;
  // The status text goes in first, so staging, mode changes and deletions alter the digest even
  // where there is no file to hash. A clean tree still gets a fingerprint, that of the empty
  // status.
  std::string digest_input = *status;
  const std::vector<std::string> paths = work_tree_paths(*status);
  // In batches, so that a folder of many new files stays within what one command line may hold.
  constexpr size_t kBatch = 256;
  // 600 paths make batches of 256, 256 and 88. The hashes come back in argument order, which is
  // the order of the status records, so they need no path beside them.
  for (size_t begin = 0; begin < paths.size(); begin += kBatch) {
    // Without filters: the content as it is, and nothing the repository names is started.
    std::vector<std::string> hash_args{"hash-object", "--no-filters", "--"};
    const size_t end = std::min(paths.size(), begin + kBatch);
    hash_args.insert(hash_args.end(), paths.begin() + static_cast<std::ptrdiff_t>(begin),
                     paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto hashes = co_await git(folder, std::move(hash_args));
    // A file that went away meanwhile, or one git cannot read: the state is unknown, and an unknown
    // state is never taken for a change.
    if (!hashes) co_return std::nullopt;
    digest_input += '\0';
    digest_input += *hashes;
  }
  co_return sha256_hex(digest_input);
}

// Splits at commas and reads the number that starts each piece: " 3 files changed, 10
// insertions(+)" gives 3, 10 and 0, since git leaves out a count of zero and the field keeps its
// default.
ShortStat parse_shortstat(std::string_view text) {
  ShortStat stat;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t comma = text.find(',', begin);
    const std::string_view part = trim_unicode(
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    // After the last piece begin goes one past text.size(), because the loop still runs when begin
    // equals the size.
    begin = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    const size_t word_end = std::min(part.find(' '), part.size());
    auto number = read_u32(part.substr(0, word_end));
    if (part.empty() || !number) continue;
    // Matching on the singular also covers the plural, so "1 file changed" and "3 files changed"
    // both count.
    if (part.find("file") != std::string_view::npos)
      stat.files_changed = *number;
    else if (part.find("insertion") != std::string_view::npos)
      stat.insertions = *number;
    else if (part.find("deletion") != std::string_view::npos)
      stat.deletions = *number;
  }
  return stat;
}

std::set<std::string> porcelain_paths(std::string_view text) {
  std::set<std::string> paths;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    std::string_view line =
        text.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line is two status characters, a blank and the path, so four characters are the least that
    // can name one. The first status character may itself be a blank, as in " M a.txt", so the
    // line must not be trimmed before the cut. A rename stays one entry, "old -> new".
    if (line.size() >= 4) paths.emplace(trim_unicode(line.substr(3)));
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  return paths;
}

// Arguments are named before each co_await: g++ 12 may destroy a temporary inside a co_await
// expression twice.
boost::asio::awaitable<std::optional<GitBaseline>> snapshot(std::shared_ptr<const FileDescriptor> folder) {
  GitBaseline baseline;
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  // A failure here only leaves the head absent, as in a repository without commits; the status
  // call below decides whether there is a baseline at all.
  if (auto head = co_await git(folder, std::move(head_args)))
    baseline.head = std::string(trim_unicode(*head));
  std::vector<std::string> status_args{"status", "--porcelain"};
  auto status = co_await git(folder, std::move(status_args));
  if (!status) co_return std::nullopt;
  baseline.dirty_paths = porcelain_paths(*status);
  // May be none without spoiling the baseline; collect() then reports no content change.
  baseline.fingerprint = co_await dirty_fingerprint(folder);
  co_return baseline;
}

boost::asio::awaitable<EvidencePack> collect(std::shared_ptr<const FileDescriptor> folder,
                                             std::optional<GitBaseline> baseline) {
  EvidencePack pack;
  if (!baseline) co_return pack;
  pack.is_git = true;
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head_now = co_await git(folder, std::move(head_args));
  if (head_now) {
    // Without a head before the run every commit is the run's.
    std::vector<std::string> count_args{"rev-list", "--count",
                                        baseline->head ? *baseline->head + "..HEAD" : "HEAD"};
    if (auto count = co_await git(folder, std::move(count_args)))
      pack.commits = read_u32(trim_unicode(*count)).value_or(0);
  }
  // Lines are counted only against an earlier head. In a repository that had no commits at the
  // start, commits is filled in but the three line figures stay 0.
  if (baseline->head && pack.commits > 0) {
    // Compares the two end states, so a change committed and then reverted during the run adds to
    // commits but not to these figures.
    std::vector<std::string> diff_args{"diff", "--shortstat", *baseline->head + "..HEAD"};
    if (auto summary = co_await git(folder, std::move(diff_args))) {
      const ShortStat stat = parse_shortstat(*summary);
      pack.files_changed = stat.files_changed;
      pack.insertions = stat.insertions;
      pack.deletions = stat.deletions;
    }
  }
  std::vector<std::string> status_args{"status", "--porcelain"};
  auto status = co_await git(folder, std::move(status_args));
  // A path already dirty before the run is left out even if the run edited it again; only the
  // fingerprint comparison below shows that. Walking a set gives the delta its sorted order, and a
  // failed status leaves it empty.
  for (const auto& path : status ? porcelain_paths(*status) : std::set<std::string>{})
    if (!baseline->dirty_paths.contains(path)) pack.dirty_delta.push_back(path);
  auto fingerprint = co_await dirty_fingerprint(folder);
  pack.dirty_content_changed = baseline->fingerprint && fingerprint && *baseline->fingerprint != *fingerprint;
  co_return pack;
}

StoredBaseline stored_baseline(const GitBaseline& baseline) {
  return {baseline.head, baseline.fingerprint, {baseline.dirty_paths.begin(), baseline.dirty_paths.end()}};
}

// Inserting into the set sorts the paths and drops duplicates, whatever order the stored list has.
GitBaseline from_stored(StoredBaseline stored) {
  GitBaseline baseline;
  baseline.head = std::move(stored.head);
  baseline.fingerprint = std::move(stored.fingerprint);
  baseline.dirty_paths.insert(std::make_move_iterator(stored.dirty_paths.begin()),
                              std::make_move_iterator(stored.dirty_paths.end()));
  return baseline;
}

// folder and run_id are set before the state is registered and stay unchanged, so they can be read
// without the lock; shared can be changed by another run's enter().
struct FolderUse::State {
  std::pair<dev_t, ino_t> folder{};
  std::string run_id;
  bool shared = false;  // under the registry's lock
};

namespace {

struct FolderRegistry {
  std::mutex lock;
  // A multimap, because several uses of one folder can be live at once. The map co-owns each
  // state, so an entry stays until ~FolderUse erases it.
  std::multimap<std::pair<dev_t, ino_t>, std::shared_ptr<FolderUse::State>> uses;
};

FolderRegistry& folder_registry() {
  static FolderRegistry registry;
  return registry;
}

}  // namespace

FolderUse FolderUse::enter(const FileDescriptor& folder, std::string run_id) {
  struct stat st {};
  // The use returned here has no state: it is not registered, and shared() answers false for it.
  if (::fstat(folder.get(), &st) != 0) return {};
  auto state = std::make_shared<State>();
  state->folder = {st.st_dev, st.st_ino};
  state->run_id = std::move(run_id);
  auto& registry = folder_registry();
  // Scan and insertion share one lock, so of two runs entering at the same moment the later one
  // finds the earlier and marks both.
  std::lock_guard guard(registry.lock);
  auto [begin, end] = registry.uses.equal_range(state->folder);
  for (auto it = begin; it != end; ++it) {
    if (it->second->run_id == state->run_id) continue;
    // The mark is never cleared: if A enters, then B enters and leaves, A still reports the
    // overlap at its end.
    it->second->shared = true;
    state->shared = true;
  }
  registry.uses.emplace(state->folder, state);
  FolderUse use;
  use.state_ = std::move(state);
  return use;
}

// The source is left without a state, so its destructor returns early and the entry is erased only
// once.
FolderUse::FolderUse(FolderUse&& other) noexcept : state_(std::move(other.state_)) {}

FolderUse& FolderUse::operator=(FolderUse&& other) noexcept {
  if (this != &other) {
    // Takes over the old state so that its destructor removes the old entry at the end of this
    // block. Merely overwriting state_ would leave that entry in the registry, where it would mark
    // later runs as shared.
    FolderUse gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

FolderUse::~FolderUse() {
  if (!state_) return;
  auto& registry = folder_registry();
  std::lock_guard guard(registry.lock);
  auto [begin, end] = registry.uses.equal_range(state_->folder);
  for (auto it = begin; it != end; ++it) {
    // Compared by pointer, since one run may hold two uses of the same folder and only this one is
    // ending.
    if (it->second == state_) {
      registry.uses.erase(it);
      break;
    }
  }
}

bool FolderUse::shared() const {
  if (!state_) return false;
  auto& registry = folder_registry();
  std::lock_guard guard(registry.lock);
  return state_->shared;
}

}  // namespace qv::gateway::evidence
