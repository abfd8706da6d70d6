// The version of a guarded value moves with every change and, for the writes that say what they did,
// only then; the journal of those writes tells a reader what changed since a version it kept.

#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/guarded.hpp"

namespace qv {
namespace {

using List = Guarded<std::vector<int>>;

unsigned long long version_of(const List& list) { return list.version(); }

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

}  // namespace
}  // namespace qv
