// Per-workspace retention: each workspace keeps its newest records, in their order, whatever the
// others hold, whether the workspaces are few (looked through) or many (found by hash).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/src/state/retention.hpp"

namespace qv::gateway {
namespace {

struct Rec {
  std::string id;
  std::string workspace;
  bool pinned = false;  // never dropped
};

// "w:id" or "w:id!" (pinned), oldest first.
std::vector<Rec> recs(const std::vector<std::string>& specs) {
  std::vector<Rec> out;
  for (const auto& s : specs) {
    const size_t colon = s.find(':');
    Rec r{s.substr(colon + 1), s.substr(0, colon)};
    if (!r.id.empty() && r.id.back() == '!') {
      r.pinned = true;
      r.id.pop_back();
    }
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<Rec>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

std::vector<std::string> trim(std::vector<Rec>& list, size_t limit) {
  return trim_per_workspace(
      list, limit, [](const Rec& r) -> const std::string& { return r.workspace; },
      [](const Rec& r) { return !r.pinned; });
}

TEST(Retention, EachWorkspaceKeepsItsNewestInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    size_t limit;
    std::vector<std::string> kept, removed;
  };
  const std::vector<Case> cases = {
      {"under the limit", {"a:1", "a:2"}, 2, {"1", "2"}, {}},
      {"one over, oldest first", {"a:1", "a:2", "a:3"}, 2, {"2", "3"}, {"1"}},
      {"the other workspace untouched", {"b:1", "a:2", "a:3", "b:4", "a:5"}, 2, {"1", "3", "4", "5"}, {"2"}},
      {"several over in several workspaces",
       {"a:1", "b:2", "a:3", "b:4", "a:5", "b:6", "c:7"},
       1,
       {"5", "6", "7"},
       {"1", "2", "3", "4"}},
      {"a record that may not go stays, the next oldest go instead",
       {"a:1!", "a:2", "a:3", "a:4"},
       2,
       {"1", "4"},
       {"2", "3"}},
      {"nothing droppable: over the limit stays", {"a:1!", "a:2!", "a:3!"}, 2, {"1", "2", "3"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Rec> list = recs(c.list);
    const std::vector<std::string> removed = trim(list, c.limit);
    EXPECT_EQ(ids(list), c.kept) << c.name;
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST(Retention, ManyWorkspacesAreCountedApartLikeAFew) {
  // Twenty workspaces, interleaved, each with five records; keep three of each.
  std::vector<Rec> list;
  for (int round = 0; round < 5; ++round) {
    for (int w = 0; w < 20; ++w) list.push_back(Rec{fmt::format("w{}-{}", w, round), fmt::format("w{}", w)});
  }
  const std::vector<std::string> removed = trim(list, 3);
  ASSERT_EQ(list.size(), 60U);
  ASSERT_EQ(removed.size(), 40U);
  // The two oldest rounds went, in list order; the newest three rounds stay in theirs.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(removed[i], fmt::format("w{}-{}", i % 20, i / 20));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(list[i].id, fmt::format("w{}-{}", i % 20, 2 + i / 20));
}

}  // namespace
}  // namespace qv::gateway
