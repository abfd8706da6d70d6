// A listing paged as committed while changes are held: for every small list of matches, moves in and
// out, and window, the page equals the one read off the committed matches themselves.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gateway/src/api/committed_page.hpp"

namespace qv::gateway::api {
namespace {

// One list: per position, whether its live and its committed version pass the filters.
struct Matches {
  std::vector<bool> live;
  std::vector<bool> committed;
};

std::vector<uint32_t> where(const std::vector<bool>& flags) {
  std::vector<uint32_t> positions;
  for (uint32_t p = 0; p < flags.size(); ++p) {
    if (flags[p]) positions.push_back(p);
  }
  return positions;
}

// The page as the listing serves it: from the live matches' places and the held records alone.
PageWindow page_of(const Matches& m, const PageQuery& query, std::vector<uint32_t>& served, uint64_t& total) {
  CommittedShift shift;
  for (uint32_t p = 0; p < m.live.size(); ++p) {
    if (m.live[p] && !m.committed[p]) shift.out.push_back(p);
    if (!m.live[p] && m.committed[p]) shift.in.push_back(p);
  }
  const std::vector<uint32_t> live = where(m.live);
  const CommittedWindow plan = committed_window(live.size(), shift, query);
  EXPECT_LE(plan.live_end, live.size());
  const std::vector<uint32_t> read(live.begin() + static_cast<std::ptrdiff_t>(plan.live_begin),
                                   live.begin() + static_cast<std::ptrdiff_t>(plan.live_end));
  // What it reads of the live matches follows the page and the held records, not the list.
  EXPECT_LE(read.size(), plan.window.end - plan.window.begin + shift.out.size() + shift.in.size());
  served = committed_positions(plan, live.size(), shift, read);
  total = plan.total;
  return plan.window;
}

TEST(CommittedPage, ServesThePageOfTheCommittedMatchesForEveryShapeOfList) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    const size_t size = random() % 14;
    Matches m;
    for (size_t p = 0; p < size; ++p) {
      const bool live = random() % 2 == 0;
      // Most records have no change held, or one that leaves the filters' verdict alone.
      const bool moved = random() % 4 == 0;
      m.live.push_back(live);
      m.committed.push_back(moved ? !live : live);
    }
    const PageQuery query{random() % 6, random() % (size + 3)};
    std::vector<uint32_t> served;
    uint64_t total = 0;
    const PageWindow window = page_of(m, query, served, total);

    const std::vector<uint32_t> committed = where(m.committed);
    const PageWindow expected = page_window(committed.size(), query);
    ASSERT_EQ(total, committed.size()) << "round " << round;
    ASSERT_EQ(window.begin, expected.begin);
    ASSERT_EQ(window.end, expected.end);
    ASSERT_EQ(window.has_more, expected.has_more);
    const std::vector<uint32_t> want(committed.begin() + static_cast<std::ptrdiff_t>(expected.begin),
                                     committed.begin() + static_cast<std::ptrdiff_t>(expected.end));
    ASSERT_EQ(served, want) << "round " << round << " size " << size << " limit " << *query.limit
                            << " offset " << *query.offset;
  }
}

TEST(CommittedShift, JudgesOnlyTheHeldRecordsAndSortsThem) {
  // Positions by id; "gone" has left the list.
  const std::vector<std::string> ids{"c", "a", "gone", "b", "same"};
  const auto find = [](const std::string& id) -> size_t {
    if (id == "a") return 4;
    if (id == "b") return 1;
    if (id == "c") return 9;
    if (id == "same") return 6;
    return static_cast<size_t>(-1);
  };
  const auto live = [](size_t at) { return at == 4 || at == 9 || at == 6; };
  const auto committed = [](size_t at) { return at == 1 || at == 6; };
  const CommittedShift shift = committed_shift(ids, find, live, committed);
  EXPECT_EQ(shift.out, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(shift.in, (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace qv::gateway::api
