// Saving the world to its snapshot file and loading it back, on real files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/state/state_world_support.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qv::test::run_coro;
using world_test::names_starting;
using world_test::read_file;
using world_test::write_file;

// Keeps the nine permission bits and drops the file type, so the result compares directly with an
// octal mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The id follows from the number, so a test can tell from an entry's position which id belongs
// there.
Task numbered_task(int i) {
  Task t;
  t.id = "t" + std::to_string(i);
  t.title = "task " + std::to_string(i);
  t.dept = "General";
  return t;
}

TEST(WorldFiles, SaveCreatesFoldersAndWritesThePrettyDocumentPrivately) {
  BlockingPools pools;
  world_test::TempDir dir;
  // Neither a nor b exists yet, so the save has to create both.
  const fs::path target = dir / "a/b/control_state.json";
  auto w = ControlState::from_snapshot(world_test::full_snapshot());
  ASSERT_TRUE(run_coro(w->save_to_path(target.string())));

  const std::string text = read_file(target);
  // The whole text is compared, which makes indentation and key order part of the file format.
  EXPECT_EQ(text, json::to_json_pretty(world_test::as_saved(world_test::full_snapshot())));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(mode_of(target), 0600u);
  // A temporary file left by the save would sit in the target's own folder under this dotted
  // prefix.
  EXPECT_TRUE(names_starting(target.parent_path(), ".control_state.json").empty());

  // A file that was readable by others becomes private when replaced.
  ::chmod(target.c_str(), 0644);
  w->tasks.write([](auto& v) { v.push_back(numbered_task(9)); });
  ASSERT_TRUE(run_coro(w->save_to_path(target.string())));
  EXPECT_EQ(mode_of(target), 0600u);

  auto loaded = run_coro(ControlState::load_from_path(target.string(), pools.io()));
  // The result has two layers: the outer one tells whether loading failed, the inner one whether
  // there was a file to load. Reaching the world therefore takes two dereferences before the
  // arrow.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().joined());
  EXPECT_EQ(run_coro((**loaded)->snapshot()), world_test::as_saved(run_coro(w->snapshot())));
  EXPECT_EQ((**loaded)->file_pool.load(), &pools.io()) << "a loaded world keeps the pool it was read on";
}

TEST(WorldFiles, TildeMeansTheHomeFolder) {
  BlockingPools pools;
  world_test::TempDir home;
  const char* old = ::getenv("HOME");
  // Copied before setenv runs, because changing the variable may invalidate the text that getenv
  // pointed to.
  const std::string saved_home = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto w = ControlState::fresh("p", "", "m");
  // Both results are held and checked after HOME is back. HOME belongs to the whole process, and a
  // failing ASSERT returns at once, which would leave later tests with the temporary folder as
  // their home.
  auto saved = run_coro(w->save_to_path("~/.quorvessan-world/control_state.json"));
  auto loaded = run_coro(ControlState::load_from_path("~/.quorvessan-world/control_state.json", pools.io()));
  // The old pointer is compared with null here and not read. Null means HOME was not set, which is
  // different from an empty value, so the variable is removed again.
  if (old) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(saved) << saved.error().joined();
  EXPECT_TRUE(fs::exists(home / ".quorvessan-world/control_state.json"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded)->departments.copy().size(), 3u);
}

TEST(WorldFiles, MissingFileLoadsNothing) {
  BlockingPools pools;
  world_test::TempDir dir;
  auto r = run_coro(ControlState::load_from_path((dir / "none/control_state.json").string(), pools.io()));
  // A missing file is a success that holds nothing, which lets a caller tell a first start from a
  // damaged file.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Loading must not create the missing folder either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What was at the path goes aside, byte for byte, and later saves never touch it.
TEST(WorldFiles, UnreadableFileIsMovedAsideAndNeverOverwritten) {
  BlockingPools pools;
  world_test::TempDir dir;
  const fs::path target = dir / "control_state.json";
  const std::string good = json::to_json_pretty(world_test::full_snapshot());
  struct Case {
    std::string what;
    std::string content;
    std::string error;
  };
  // The first case cuts a valid document in half. In the last one, 0xC3 opens a two-byte UTF-8
  // sequence but a quote follows where the second byte belongs.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "EOF while parsing"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"wrong types", R"({"departments":{}})", "departments: invalid type: map, expected a sequence"},
      {"invalid UTF-8", "{\"departments\":[\"\xC3\"]}", "invalid unicode code point"},
  };
  // Lives across the whole loop, so the line count at the end covers all the cases.
  world_test::LogCapture log("quorvessan_world::state");
  for (const auto& c : cases) {
    write_file(target, c.content);
    auto r = run_coro(ControlState::load_from_path(target.string(), pools.io()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_FALSE(fs::exists(target)) << c.what;

    // The path is free again, so a save puts a readable file there. The next round overwrites that
    // file with its own bad content, while the copies set aside have to survive every later round.
    auto w = ControlState::fresh("p", "", "m");
    ASSERT_TRUE(run_coro(w->save_to_path(target.string())));
    EXPECT_TRUE(run_coro(ControlState::load_from_path(target.string(), pools.io())).value()) << c.what;
  }
  // Several in the same second get distinct names; each kept its own bytes.
  auto aside = names_starting(dir.path(), "control_state.json.corrupt-");
  ASSERT_EQ(aside.size(), std::size(cases));
  std::vector<std::string> contents;
  for (const auto& name : aside) contents.push_back(read_file(dir / name));
  // Matches by content, since the names do not tell which case a file came from. The contents all
  // differ, so a count of 0 would mean that a copy was lost.
  for (const auto& c : cases) EXPECT_EQ(std::count(contents.begin(), contents.end(), c.content), 1) << c.what;
  // One line per case also shows that the saves and the good loads in between add nothing to the
  // captured log.
  EXPECT_EQ(log.lines().size(), std::size(cases));
  EXPECT_NE(log.find("error control state: unreadable snapshot file moved aside path=" + target.string()),
            -1);
}

TEST(WorldFiles, AFolderAtThePathIsMovedAsideToo) {
  BlockingPools pools;
  world_test::TempDir dir;
  const fs::path target = dir / "control_state.json";
  // The inner folder shows later that the folder was moved with what it held.
  fs::create_directories(target / "inner");
  auto r = run_coro(ControlState::load_from_path(target.string(), pools.io()));
  ASSERT_FALSE(r);
  auto aside = names_starting(dir.path(), "control_state.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / aside[0] / "inner"));
  ASSERT_TRUE(run_coro(ControlState::fresh("p", "", "m")->save_to_path(target.string())));
}

TEST(WorldFiles, SaveFailureIsReturnedAndLeavesNoTemporaryFile) {
  world_test::TempDir dir;
  // A plain file where the path needs a folder makes the save fail for any user, root included.
  write_file(dir / "blocker", "x");
  auto w = ControlState::fresh("p", "", "m");
  auto under_file = run_coro(w->save_to_path((dir / "blocker/control_state.json").string()));
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().message().find("blocker"), std::string::npos) << under_file.error().message();

  // Mode 0500 lets the folder be listed and entered, but nothing can be created in it. It is made
  // writable again once the check is done.
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  if (::geteuid() != 0) {  // root writes anyway
    auto read_only = run_coro(w->save_to_path((dir / "ro/control_state.json").string()));
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(fs::is_empty(dir / "ro"));
  }
  ::chmod((dir / "ro").c_str(), 0700);
  // The failed saves leave the world in memory as it was.
  EXPECT_EQ(w->departments.copy().size(), 3u);
}

// Many saves at once on a multi-threaded runtime while the world changes: each completes, and the
// file left behind is one whole document with no temporary file beside it.
TEST(WorldFiles, ConcurrentSavesEachWriteAWholeDocument) {
  world_test::TempDir dir;
  const fs::path target = dir / "control_state.json";
  BlockingPools pools;
  auto w = ControlState::fresh("p", "", "m");
  // This world was not loaded from a file, so it has no pool from a load to keep and is given one
  // here. The pools are declared before the world and therefore outlive it.
  w->file_pool = &pools.io();
  asio::io_context io;
  std::atomic<int> ok{0}, done{0};
  constexpr int kSaves = 16;
  // No thread runs io yet, so this loop just queues the coroutines. The index is captured by value
  // because the loop has moved on by the time a body runs.
  for (int i = 0; i < kSaves; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The task goes in before this coroutine's own save, so whichever save takes its
          // snapshot last finds all 16.
          w->tasks.write([&](auto& v) { v.push_back(numbered_task(i)); });
          auto r = co_await w->save_to_path(target.string());
          if (r) ok++;
          done++;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // The run call returns when no coroutine is left, so after the joins every save has ended and
  // the counters are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kSaves);
  EXPECT_EQ(ok.load(), kSaves);
  auto loaded = json::from_json<ControlStateSnapshot>(read_file(target));
  ASSERT_TRUE(loaded) << loaded.error().joined();
  // This also needs the newest snapshot to be the one that stays: if a save holding an older
  // snapshot could replace the file afterwards, tasks would be missing here.
  EXPECT_EQ(loaded->tasks.size(), static_cast<size_t>(kSaves));  // the last save saw every task
  EXPECT_TRUE(names_starting(dir.path(), ".control_state.json").empty());
}

// Writers of plain collections on other threads, and feed writers that keep their lock across a
// suspension, run while snapshots are taken: every snapshot completes and sees each collection
// whole.
TEST(WorldFiles, SnapshotsWhileWritersRunNeverDeadlock) {
  auto w = ControlState::fresh("p", "", "m");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The writers keep their collections bounded, so every snapshot copies about the same amount however
  // long the machine takes to run the snapshots.
  constexpr size_t kBound = 2000;
  writers.emplace_back([&] {
    while (!stop) {
      // Two collections at once, in declaration order, as the world's rules ask.
      auto d = w->departments.hold_read();
      // The next number is the current size, so the list always reads t0, t1, t2 without gaps, and
      // the check on each snapshot relies on that. At 2000 entries the next write empties the list
      // and starts again with t0, inside one lock, so the empty state is never visible.
      w->tasks.write([&](auto& v) {
        if (v.size() == kBound) v.clear();
        v.push_back(numbered_task(static_cast<int>(v.size())));
      });
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // The two writes in this loop take their locks one after the other and never together, so
      // their order does not matter, unlike in the writer above.
      w->verifications.write([&](auto& v) {
        if (v.size() == kBound) v.clear();
        v.emplace_back();
      });
      // Changes a field and not the number of departments, so each snapshot can expect exactly
      // three.
      w->departments.write([&](auto& v) { v[0].files = static_cast<uint32_t>(i); });
    }
  });

  asio::io_context io;
  std::atomic<int> snapshots{0};
  std::atomic<int> feed_writes{0};
  for (int f = 0; f < 3; ++f) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            // The guard lives until the end of the loop body and so keeps the lock during the
            // timer wait. Waiting for this lock has to suspend the coroutine: if it blocked the
            // thread, all the runner threads could be stuck while the holder waits for one of them
            // to resume it.
            auto feed = co_await w->operator_feed.write();
            feed->emplace_back();
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
            feed_writes++;
          }
        },
        asio::detached);
  }
  for (int s = 0; s < 4; ++s) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 50; ++i) {
            ControlStateSnapshot snap = co_await w->snapshot();
            EXPECT_EQ(snap.departments.size(), 3u);
            // A copy taken in the middle of a write would show up as an id that does not fit its
            // position.
            for (size_t k = 0; k < snap.tasks.size(); ++k)
              EXPECT_EQ(snap.tasks[k].id, "t" + std::to_string(k));
            snapshots++;
          }
          // Four coroutines take 50 snapshots each, and the one that makes the last increment is
          // sure to see 200 here. The writers and the feed loops end through this flag alone, so a
          // snapshot that never completes makes the test hang instead of fail.
          if (snapshots == 200) stop = true;
        },
        asio::detached);
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  // The runners return after the feed loops have ended, which takes the stop flag, so the writers
  // joined next have already been told to finish.
  for (auto& t : runners) t.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(snapshots.load(), 200);
  // Shows that a feed writer did get the lock at least once, so the snapshots had competition for
  // it.
  EXPECT_GT(feed_writes.load(), 0);
}

}  // namespace
}  // namespace qv::gateway
