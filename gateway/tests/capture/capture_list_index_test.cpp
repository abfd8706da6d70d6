// The capture list's index, kept by following the writes, lists exactly what one derived from the
// list as it stands lists, page by page and filter by filter, through appends of new captures,
// changes in place, ties of creation time and writes it cannot follow.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guarded.hpp"
#include "gateway/src/capture/capture_review.hpp"

namespace qv::gateway::capture_list_index_test {
namespace {

using capture::CaptureListCache;
using capture::CaptureListIndex;

RawCapture capture_at(int n, const std::string& created_at, std::mt19937& random) {
  RawCapture c;
  c.id = "c" + std::to_string(n);
  c.workspace_id = random() % 3 == 0 ? "beta" : "default";
  if (random() % 2 == 0) c.entity_id = "e" + std::to_string(random() % 3);
  c.status = random() % 2 == 0 ? RawCaptureStatus::Raw : RawCaptureStatus::Dismissed;
  c.created_at = created_at;
  return c;
}

// Every page of every filter the keys decide, from the kept index and from a fresh one.
void expect_same_listing(const std::vector<RawCapture>& list, const CaptureListIndex& kept) {
  const CaptureListIndex fresh(list);
  ASSERT_EQ(kept.size(), fresh.size());
  for (const std::string workspace : {"default", "beta"}) {
    for (int status = 0; status < 3; ++status) {
      auto passes = [&](const RawCapture& c) {
        if (c.workspace_id != workspace) return false;
        if (status == 1) return c.status == RawCaptureStatus::Raw;
        if (status == 2) return c.status == RawCaptureStatus::Dismissed;
        return true;
      };
      const auto a = kept.admit(list, passes);
      const auto b = fresh.admit(list, passes);
      ASSERT_EQ(kept.count(a), fresh.count(b));
      const uint64_t total = fresh.count(b);
      for (uint64_t begin = 0; begin < total + 3; begin += 7) {
        ASSERT_EQ(kept.page(a, begin, begin + 7), fresh.page(b, begin, begin + 7))
            << workspace << " status " << status << " from " << begin;
      }
    }
  }
}

TEST(CaptureListIndex, FollowingTheWritesListsWhatAFreshIndexLists) {
  std::mt19937 random(11);
  Guarded<std::vector<RawCapture>> world;
  CaptureListCache cache;
  int next = 0;
  int second = 0;
  auto stamp = [&] {  // fixed width: the text's order is the time's
    char text[32];
    std::snprintf(text, sizeof text, "2026-01-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60,
                  second % 60);
    return std::string(text);
  };
  for (int round = 0; round < 300; ++round) {
    const int kind = static_cast<int>(random() % 8);
    if (kind <= 3) {  // new captures, each newer than the last, now and then one of the same time
      world.write_noted([&](std::vector<RawCapture>& list, ListEdits&) {
        const int n = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < n; ++i) {
          if (random() % 5 != 0) ++second;
          list.push_back(capture_at(next++, stamp(), random));
        }
      });
    } else if (kind <= 5) {  // a change of status or entity in place
      world.write_noted([&](std::vector<RawCapture>& list, ListEdits& edits) {
        if (list.empty()) return;
        const size_t at = random() % list.size();
        list[at].status =
            list[at].status == RawCaptureStatus::Raw ? RawCaptureStatus::Dismissed : RawCaptureStatus::Raw;
        if (random() % 2 == 0) list[at].entity_id = "e" + std::to_string(random() % 4);
        edits.changed(at);
      });
    } else if (kind == 6) {  // an older capture arrives late
      world.write_noted([&](std::vector<RawCapture>& list, ListEdits&) {
        list.push_back(capture_at(next++, "2025-06-01T00:00:00Z", random));
      });
    } else {  // a capture taken out
      world.write([&](std::vector<RawCapture>& list) {
        if (!list.empty()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(random() % list.size()));
      });
    }
    world.read_journaled(
        [&](const std::vector<RawCapture>& list, unsigned long long version, const ListJournal& journal) {
          const auto index = cache.get(
              version, [&](const CaptureListIndex*) { return CaptureListIndex(list); },
              [&](CaptureListIndex& kept, unsigned long long at) { return kept.follow(list, at, journal); });
          expect_same_listing(list, *index);
        });
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qv::gateway::capture_list_index_test
