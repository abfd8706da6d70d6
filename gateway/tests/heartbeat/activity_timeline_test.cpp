// The captures' index by time against the walk of the whole list it replaces, across the writes the
// list sees: captures filed, changed in place (a new time, another workspace), taken back, and
// writes that do not say what they did.

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/guarded.hpp"
#include "gateway/src/heartbeat/activity.hpp"

namespace qv::gateway::activity {
namespace {

// Applies a long random series of writes to a guarded list of captures and, after each one,
// compares the page answered through a cached index with the page found by walking the whole list.
// The same cache is passed along throughout, so the index is carried from write to write and an
// error in following one write can surface at that step or later. A second test hands the index
// descriptions of changes that do not match the list and expects a refusal. Timestamps are built
// with zero-padded fields, so their text sorts in time order within the hour they cover.
std::string at(int second) {
  return fmt::format("2026-03-01T12:{:02}:{:02}+00:00", second / 60 % 60, second % 60);
}

// The number alone fixes the entity and the status, so the filters have mixed data to work on: c3
// is raw with an entity, c6 is dismissed with one, c1 is raw without. The created and updated
// times start out equal and differ only after a change in place.
RawCapture capture(int n, std::string workspace, int second) {
  RawCapture c;
  c.id = fmt::format("c{}", n);
  c.workspace_id = std::move(workspace);
  c.source = "chat";
  c.raw_text = "note " + c.id;
  if (n % 3 == 0) c.entity_id = "e1";
  c.status = n % 2 ? RawCaptureStatus::Raw : RawCaptureStatus::Dismissed;
  c.created_at = at(second);
  c.updated_at = at(second);
  return c;
}

// The page share as the index gives it, brought up to date the way the endpoint does.
std::vector<ActivityItem> indexed(const Guarded<std::vector<RawCapture>>& list, CaptureTimelineCache& cache,
                                  const std::string& workspace, const ActivityQuery& query,
                                  const std::optional<std::string>& after) {
  // List, version and journal arrive in one callback and the page is taken inside it, so the index
  // and the list it is read with belong to the same state.
  return list.read_journaled(
      [&](const std::vector<RawCapture>& all, unsigned long long version, const ListJournal& journal) {
        // The first function builds an index from the whole list; the second tries to bring the
        // kept one up to date and returns whether that worked.
        const auto index = cache.get(
            version, [&](const CaptureTimeline*) { return CaptureTimeline(all); },
            [&](CaptureTimeline& kept, unsigned long long since) {
              const auto changes = journal.since(since, all.size());
              // The journal may have no account of the changes since that version. That is tested
              // first, so follow never gets an empty one, and follow can itself refuse.
              return changes && kept.follow(all, *changes);
            });
        return index->newest_items(all, workspace, query, {}, after);
      });
}

// The reference answer. It keeps no state between calls and picks the workspace with a plain
// filter.
std::vector<ActivityItem> walked(const Guarded<std::vector<RawCapture>>& list, const std::string& workspace,
                                 const ActivityQuery& query, const std::optional<std::string>& after) {
  return list.read([&](const std::vector<RawCapture>& all) {
    return newest_items(
        all, [&](const RawCapture& c) { return c.workspace_id == workspace; }, query, after);
  });
}

std::vector<ActivityQuery> queries() {
  std::vector<ActivityQuery> out;
  // Each query starts from the defaults and gets only the fields its setter touches.
  auto with = [&](auto set) {
    ActivityQuery q;
    set(q);
    out.push_back(std::move(q));
  };
  // Three limits with three filters each give nine queries; the three after the loop make twelve.
  // Limits 1 and 3 cut the page short, where a wrong order among equal times would show.
  for (uint64_t limit : {1, 3, 100}) {
    with([&](ActivityQuery& q) { q.limit = limit; });
    with([&](ActivityQuery& q) {
      q.status = "raw";
      q.limit = limit;
    });
    with([&](ActivityQuery& q) {
      q.entity_id = "e1";
      q.limit = limit;
    });
  }
  // These leave the limit unset, so the default limit is covered too.
  with([](ActivityQuery& q) { q.source = "capture"; });
  with([](ActivityQuery& q) { q.source = "feed"; });
  with([](ActivityQuery& q) { q.limit = 0; });
  return out;
}

void expect_same(const Guarded<std::vector<RawCapture>>& list, CaptureTimelineCache& cache,
                 const std::string& step) {
  // Without a floor, and with one that times repeat at (the captures of that time are left out).
  const std::optional<std::string> floors[] = {std::nullopt, at(25)};
  // No capture is ever filed under "nobody", so that workspace has nothing to show. Three
  // workspaces, twelve queries and two floors make 72 comparisons for each step.
  for (const std::string workspace : {"default", "acme", "nobody"}) {
    for (const auto& q : queries()) {
      for (const auto& after : floors) {
        EXPECT_EQ(indexed(list, cache, workspace, q, after), walked(list, workspace, q, after))
            << step << " workspace=" << workspace << " limit=" << q.limit.value_or(100)
            << " status=" << q.status.value_or("") << " entity=" << q.entity_id.value_or("")
            << " after=" << after.value_or("");
      }
    }
  }
}

TEST(CaptureTimeline, FollowsEveryKindOfWriteAsTheWholeWalkWould) {
  Guarded<std::vector<RawCapture>> list;
  CaptureTimelineCache cache;
  expect_same(list, cache, "empty");
  // A fixed seed, and plain remainders in place of library distributions, make every run replay
  // the same writes, so a failing step number can be reproduced.
  std::mt19937 rng(7);
  // Only ever goes up, so an id is not used again after its capture has been taken back.
  int next = 0;
  const char* workspaces[] = {"default", "acme"};
  for (int step = 0; step < 300; ++step) {
    // Out of ten values, five file a capture, three change one, one takes one back and one notes a
    // change that did not happen.
    const unsigned what = rng() % 10;
    const int second = static_cast<int>(rng() % 50);  // times repeat: ties keep the list's order
    std::string name;
    if (what < 5) {
      name = "filed";
      // An append is not reported through the edits object; only changes in place are, by
      // position.
      list.write_noted([&](std::vector<RawCapture>& v, ListEdits&) {
        // The time is random, so a capture at the end of the list may be older than those before
        // it and cannot simply be put at the front of the index.
        v.push_back(capture(next++, workspaces[rng() % 2], second));
      });
    } else if (what < 8) {
      name = "changed";
      list.write_noted([&](std::vector<RawCapture>& v, ListEdits& edits) {
        // Must come before the remainder below, which would divide by zero on an empty list.
        if (v.empty()) return;
        const size_t p = rng() % v.size();
        v[p].updated_at = at(second);
        // Only one of the three change values may move the capture to another workspace, and half
        // the time it draws the one it already has.
        if (what == 7) v[p].workspace_id = workspaces[rng() % 2];
        v[p].status = RawCaptureStatus::Raw;
        edits.changed(p);
      });
    } else if (what == 8) {
      name = "taken back";
      // Written without an edits object. Erasing shifts every later position, and nothing tells
      // the index which ones moved.
      list.write([&](std::vector<RawCapture>& v) {
        if (!v.empty()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(rng() % v.size()));
      });
    } else {
      name = "noted, nothing changed";
      list.write_noted([&](std::vector<RawCapture>& v, ListEdits& edits) {
        // Naming an unchanged position must do no harm: the entry has to end up where it was,
        // neither lost nor doubled.
        if (!v.empty()) edits.changed(rng() % v.size());
      });
    }
    expect_same(list, cache, fmt::format("step {} ({})", step, name));
    // Stops at the first bad step, since the same index is carried on and would repeat the
    // mismatch in the steps after it.
    if (HasFailure()) return;
  }
}

TEST(CaptureTimeline, RefusesAnAccountThatDoesNotFitItsList) {
  std::vector<RawCapture> two{capture(1, "default", 1), capture(2, "default", 2)};
  CaptureTimeline timeline(two);
  std::vector<RawCapture> one{two[0]};
  // Says that everything from position 1 on is new. That fits neither list here: the first is
  // shorter than the two captures already indexed, and in the second, position 1 is already in the
  // index.
  ListChanges from_one;
  from_one.appended_from = 1;
  ListChanges a_change_past_the_end;
  a_change_past_the_end.appended_from = 2;
  // The append position fits a list of two, but position 5 does not exist in it.
  a_change_past_the_end.changed = {5};
  EXPECT_FALSE(timeline.follow(one, from_one));
  EXPECT_FALSE(timeline.follow(two, from_one));
  EXPECT_FALSE(timeline.follow(two, a_change_past_the_end));
  // Refused without a change: the index still answers for the list it was made for.
  const auto page = timeline.newest_items(two, "default", ActivityQuery{});
  // Asserted rather than expected, because the lines below read both entries.
  ASSERT_EQ(page.size(), 2u);
  // c2 has the later time, so it comes first although it is second in the list.
  EXPECT_EQ(page[0].refId, "c2");
  EXPECT_EQ(page[1].refId, "c1");
}

}  // namespace
}  // namespace qv::gateway::activity
