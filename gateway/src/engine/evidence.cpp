#include "gateway/src/engine/evidence.hpp"

#include <algorithm>
#include <charconv>

#include "common/unicode.hpp"
#include "gateway/src/policy/repository_git.hpp"

namespace qv::gateway::evidence {

namespace {

constexpr std::chrono::seconds kGitTimeout{60};

// An unsigned 32-bit decimal with at most one leading '+'.
std::optional<uint32_t> read_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> git(std::shared_ptr<const FileDescriptor> folder, std::vector<std::string> args) {
  // The run may have written the repository's configuration, attributes and hooks: the gateway's
  // reads never start anything they name.
  policy::RepositoryGitCall call;
  call.args = std::move(args);
  call.timeout = kGitTimeout;
  auto result = co_await policy::run_repository_git(std::move(folder), std::move(call));
  if (!result || !result->success()) co_return std::nullopt;
  co_return std::move(result->out);
}

boost::asio::awaitable<std::optional<std::string>> dirty_fingerprint(std::shared_ptr<const FileDescriptor> folder) {
  std::vector<std::string> args{"diff", "--shortstat"};
  auto out = co_await git(std::move(folder), std::move(args));
  if (!out) co_return std::nullopt;
  co_return std::string(trim_unicode(*out));
}

ShortStat parse_shortstat(std::string_view text) {
  ShortStat stat;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t comma = text.find(',', begin);
    const std::string_view part =
        trim_unicode(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    begin = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    const size_t word_end = std::min(part.find(' '), part.size());
    auto number = read_u32(part.substr(0, word_end));
    if (part.empty() || !number) continue;
    if (part.find("file") != std::string_view::npos) stat.files_changed = *number;
    else if (part.find("insertion") != std::string_view::npos) stat.insertions = *number;
    else if (part.find("deletion") != std::string_view::npos) stat.deletions = *number;
  }
  return stat;
}

std::set<std::string> porcelain_paths(std::string_view text) {
  std::set<std::string> paths;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    std::string_view line = text.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  if (auto head = co_await git(folder, std::move(head_args))) baseline.head = std::string(trim_unicode(*head));
  std::vector<std::string> status_args{"status", "--porcelain"};
  auto status = co_await git(folder, std::move(status_args));
  if (!status) co_return std::nullopt;
  baseline.dirty_paths = porcelain_paths(*status);
  baseline.fingerprint = co_await dirty_fingerprint(folder);
  co_return baseline;
}

boost::asio::awaitable<EvidencePack> collect(std::shared_ptr<const FileDescriptor> folder, std::optional<GitBaseline> baseline) {
  EvidencePack pack;
  if (!baseline) co_return pack;
  pack.is_git = true;
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head_now = co_await git(folder, std::move(head_args));
  if (head_now) {
    // Without a head before the run every commit is the run's.
    std::vector<std::string> count_args{"rev-list", "--count", baseline->head ? *baseline->head + "..HEAD" : "HEAD"};
    if (auto count = co_await git(folder, std::move(count_args)))
      pack.commits = read_u32(trim_unicode(*count)).value_or(0);
  }
  if (baseline->head && pack.commits > 0) {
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
  for (const auto& path : status ? porcelain_paths(*status) : std::set<std::string>{})
    if (!baseline->dirty_paths.contains(path)) pack.dirty_delta.push_back(path);
  auto fingerprint = co_await dirty_fingerprint(folder);
  pack.dirty_content_changed = baseline->fingerprint && fingerprint && *baseline->fingerprint != *fingerprint;
  co_return pack;
}

}  // namespace qv::gateway::evidence
