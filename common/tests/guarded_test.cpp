// The version of a guarded value moves with every change and, for the writes that say what they did,
// only then; the journal of those writes tells a reader what changed since a version it kept.

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guarded.hpp"
#include "common/list_memo.hpp"

namespace qv {
namespace {

using List = Guarded<std::vector<int>>;

unsigned long long version_of(const List& list) {
  return list.version();
}

std::optional<ListChanges> changes_since(const List& list, unsigned long long version) {
  return list.read_journaled([&](const std::vector<int>& v, unsigned long long, const ListJournal& journal) {
    return journal.since(version, v.size());
  });
}

TEST(Guarded, NotedWritesMoveTheVersionOnlyWhenTheyChangeSomething) {
  List list(std::vector<int>{1, 2, 3});
  const auto start = version_of(list);

  // Looked, found nothing to do.
  const bool found = list.write_noted([](std::vector<int>& v, ListEdits&) {
    for (int x : v) {
      if (x == 9) return true;
    }
    return false;
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(version_of(list), start);

  // A change in place, named.
  list.write_noted([](std::vector<int>& v, ListEdits& edits) {
    v[1] = 20;
    edits.changed(1);
  });
  const auto changed = version_of(list);
  EXPECT_GT(changed, start);

  // An append needs no word.
  list.write_noted([](std::vector<int>& v, ListEdits&) { v.push_back(4); });
  EXPECT_GT(version_of(list), changed);

  // A plain write always moves it.
  const auto before_plain = version_of(list);
  list.write([](std::vector<int>&) {});
  EXPECT_GT(version_of(list), before_plain);
}

TEST(Guarded, AWriterThatThrowsCountsAsAChange) {
  List list(std::vector<int>{1, 2, 3});
  const auto start = version_of(list);
  EXPECT_THROW(list.write_noted([](std::vector<int>& v, ListEdits&) -> void {
    v[0] = 7;
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_GT(version_of(list), start);
  EXPECT_FALSE(changes_since(list, start)) << "what it did is not known";
}

TEST(Guarded, TheJournalTellsWhatChangedSinceAVersion) {
  List list(std::vector<int>{0, 0, 0, 0});
  const auto start = version_of(list);
  const auto unchanged = changes_since(list, start);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->appended_from, 4u);
  EXPECT_TRUE(unchanged->changed.empty());

  list.write_noted([](std::vector<int>& v, ListEdits& edits) {
    v[2] = 1;
    edits.changed(2);
  });
  const auto middle = version_of(list);
  list.write_noted([](std::vector<int>& v, ListEdits& edits) {
    v.push_back(5);
    v.push_back(6);
    v[0] = 1;
    edits.changed(0);
    edits.changed(2);
  });
  list.write_noted([](std::vector<int>& v, ListEdits& edits) {
    v[5] = 7;  // appended since `start` and `middle` alike
    edits.changed(5);
  });

  auto since_start = changes_since(list, start);
  ASSERT_TRUE(since_start);
  EXPECT_EQ(since_start->appended_from, 4u);
  EXPECT_EQ(since_start->changed, (std::vector<size_t>{0, 2}));
  auto since_middle = changes_since(list, middle);
  ASSERT_TRUE(since_middle);
  EXPECT_EQ(since_middle->appended_from, 4u);
  EXPECT_EQ(since_middle->changed, (std::vector<size_t>{0, 2}));
  auto since_now = changes_since(list, version_of(list));
  ASSERT_TRUE(since_now);
  EXPECT_EQ(since_now->appended_from, 6u);
  EXPECT_TRUE(since_now->changed.empty());

  // A write that does not say what it did, or a noted one that shrinks the list, leaves nothing
  // known from before it.
  const auto before_plain = version_of(list);
  list.write([](std::vector<int>& v) { v.erase(v.begin()); });
  EXPECT_FALSE(changes_since(list, before_plain));
  EXPECT_FALSE(changes_since(list, start));
  const auto after_plain = version_of(list);
  EXPECT_TRUE(changes_since(list, after_plain));
  list.write_noted([](std::vector<int>& v, ListEdits&) { v.pop_back(); });
  EXPECT_FALSE(changes_since(list, after_plain));
}

TEST(Guarded, TheJournalForgetsWhatIsTooOld) {
  List list(std::vector<int>{0});
  const auto start = version_of(list);
  for (int i = 0; i < 5000; ++i) {
    list.write_noted([](std::vector<int>& v, ListEdits& edits) {
      ++v[0];
      edits.changed(0);
    });
  }
  EXPECT_FALSE(changes_since(list, start));
  const auto recent = version_of(list);
  list.write_noted([](std::vector<int>& v, ListEdits&) { v.push_back(1); });
  const auto appended = changes_since(list, recent);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->appended_from, 1u);
}

// An item whose list keeps an index by id.
struct Named {
  using indexed_by_id = void;
  std::string id;
  int value = 0;
};
using NamedList = Guarded<std::vector<Named>>;

size_t scanned(const std::vector<Named>& items, const std::string& id) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) return i;
  }
  return NamedList::npos;
}

// Every id the list ever held, and some it never did, is found where a walk of the list finds it.
void expect_index_agrees(const NamedList& list, const std::vector<std::string>& ids) {
  list.read([&](const std::vector<Named>& items) {
    for (const auto& id : ids) {
      const size_t at = list.read_at(id, [](const std::vector<Named>&, size_t p) { return p; });
      ASSERT_EQ(at, scanned(items, id)) << "id " << id << " of " << items.size();
    }
  });
}

TEST(Guarded, AListOfIdentifiedItemsFindsEachByItsIdThroughEveryKindOfWrite) {
  NamedList list(std::vector<Named>{{"a", 1}, {"b", 2}, {"a", 3}});
  std::vector<std::string> ids{"a", "b", "c", "missing", ""};
  expect_index_agrees(list, ids);  // a repeated id: the first one

  std::mt19937 random(7);
  int next = 0;
  for (int round = 0; round < 400; ++round) {
    const int kind = static_cast<int>(random() % 6);
    if (kind <= 1) {  // appends, enough to make the table grow
      list.write_noted([&](std::vector<Named>& items, ListEdits&) {
        const int n = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < n; ++i) {
          ids.push_back("n" + std::to_string(next++));
          items.push_back(Named{ids.back(), i});
        }
      });
    } else if (kind == 2) {  // a change in place that gives an item another id (or one already taken)
      list.write_noted([&](std::vector<Named>& items, ListEdits& edits) {
        if (items.empty()) return;
        const size_t at = random() % items.size();
        items[at].id = random() % 4 == 0 ? ids[random() % ids.size()] : "r" + std::to_string(next++);
        ids.push_back(items[at].id);
        edits.changed(at);
      });
    } else if (kind == 3) {  // a change in place found by its id
      const std::string id = ids[random() % ids.size()];
      list.write_noted_at(id, [&](std::vector<Named>& items, ListEdits& edits, size_t at) {
        ASSERT_EQ(at, scanned(items, id));
        if (at == NamedList::npos) return;
        items[at].value += 1;
        edits.changed(at);
      });
    } else if (kind == 4) {  // removals, anywhere
      list.write([&](std::vector<Named>& items) {
        std::erase_if(items, [&](const Named&) { return random() % 5 == 0; });
      });
    } else {  // a write that reorders the list
      list.write([&](std::vector<Named>& items) { std::shuffle(items.begin(), items.end(), random); });
    }
    expect_index_agrees(list, ids);
    if (HasFatalFailure()) return;
  }
}

TEST(Guarded, AWriterThatThrowsLeavesTheIndexRightAfterAll) {
  NamedList list(std::vector<Named>{{"a", 1}, {"b", 2}});
  EXPECT_THROW(list.write_noted([](std::vector<Named>& items, ListEdits&) {
    items.erase(items.begin());
    items.push_back(Named{"c", 3});
    throw std::runtime_error("midway");
  }),
               std::runtime_error);
  expect_index_agrees(list, {"a", "b", "c"});
  EXPECT_THROW(list.write([](std::vector<Named>& items) {
    items.push_back(Named{"d", 4});
    throw std::runtime_error("midway");
  }),
               std::runtime_error);
  expect_index_agrees(list, {"a", "b", "c", "d"});
}

TEST(ListMemo, WhatWasDerivedIsKeptUntilTheListMoves) {
  List list(std::vector<int>{1, 2, 3});
  ListMemo<int> memo;
  int derived = 0;
  auto sum = [&] {
    return list.read_versioned([&](const std::vector<int>& v, unsigned long long version) {
      return memo.use(
          version,
          [&] {
            ++derived;
            int total = 0;
            for (int x : v) total += x;
            return total;
          },
          [](int kept) { return kept; });
    });
  };
  EXPECT_EQ(sum(), 6);
  EXPECT_EQ(sum(), 6);
  EXPECT_EQ(derived, 1) << "an unchanged list is not walked again";
  list.write_noted([](std::vector<int>& v, ListEdits&) { v.push_back(4); });
  EXPECT_EQ(sum(), 10);
  list.write_noted([](std::vector<int>& v, ListEdits&) { return v.empty(); });  // looked, changed nothing
  EXPECT_EQ(sum(), 10);
  EXPECT_EQ(derived, 2);
  // Another list never shares a version: one memo, asked for each in turn, answers each from its own
  // (deriving again, as it keeps one).
  List other(std::vector<int>{5});
  EXPECT_EQ(other.read_versioned([&](const std::vector<int>& v, unsigned long long version) {
    return memo.use(
        version, [&] { return v[0]; }, [](int kept) { return kept; });
  }),
            5);
  EXPECT_EQ(sum(), 10);
  EXPECT_EQ(derived, 3);
}

// The picks follow every kind of write: in place and said, appended, in place and not said, cut
// short; each time the positions are those a walk of the list finds, and the test is asked again only
// of the items the noted writes named or added. Two lists asked of one set of picks in turn are
// each answered from their own items.
TEST(JournaledPicks, AreThePositionsAWalkFindsAfterEveryKindOfWrite) {
  List list(std::vector<int>{});
  List other(std::vector<int>{7, 8, 9});
  JournaledPicks<int> picks;
  size_t tested = 0;
  const auto even = [&](int x) {
    ++tested;
    return x % 2 == 0;
  };
  const auto picked = [&](const List& l) {
    return l.read_journaled(
        [&](const std::vector<int>& v, unsigned long long version, const ListJournal& journal) {
          return picks.use(&l, v, version, journal, even, [](const std::vector<uint32_t>& at) { return at; });
        });
  };
  const auto walked = [](const List& l) {
    std::vector<uint32_t> at;
    l.read([&](const std::vector<int>& v) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] % 2 == 0) at.push_back(static_cast<uint32_t>(i));
      }
    });
    return at;
  };
  std::mt19937 rng(5);
  for (int step = 0; step < 3000; ++step) {
    const size_t kind = rng() % 20;
    const size_t size = list.read([](const std::vector<int>& v) { return v.size(); });
    size_t expect_tested = SIZE_MAX;  // what the next look may test, when the writes said
    if (kind < 8 && size > 0) {
      list.write_noted([&](std::vector<int>& v, ListEdits& edits) {
        for (int k = 0; k < 3; ++k) {
          const size_t at = rng() % v.size();
          v[at] = static_cast<int>(rng() % 100);
          edits.changed(at);
        }
      });
      expect_tested = 3;
    } else if (kind < 16) {
      list.write_noted([&](std::vector<int>& v, ListEdits&) { v.push_back(static_cast<int>(rng() % 100)); });
      expect_tested = 1;
    } else if (kind < 18 && size > 0) {
      list.write([&](std::vector<int>& v) { v[rng() % v.size()] = static_cast<int>(rng() % 100); });
    } else if (size > 0) {
      list.write_noted([&](std::vector<int>& v, ListEdits&) { v.pop_back(); });
    }
    tested = 0;
    ASSERT_EQ(picked(list), walked(list)) << "step " << step;
    if (expect_tested != SIZE_MAX) {
      ASSERT_LE(tested, expect_tested) << "step " << step;
    }
    if (step % 7 == 0) {
      ASSERT_EQ(picked(other), walked(other)) << "step " << step;
      ASSERT_EQ(picked(list), walked(list)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace qv
