// Choosing the world at start-up (record, file, fresh) and refreshing both durable copies, over a
// real SQLite database and real files.

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/tests/state/state_world_support.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::run_coro;
using world_test::names_starting;
using world_test::read_file;
using world_test::write_file;

// Gives each test a folder of its own with a database and a snapshot file path, so either copy of
// the world can be present, absent or broken independently of the other. The log is captured from
// the start, because several outcomes show only in which lines appear and in what order.
class WorldLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_ / "db").string(), pools_.io());
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which copes
    // with pointers that were never set.
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<ControlSnapshotStore>(db_);
    ASSERT_TRUE(run_coro(store_->init_schema()));
    config_.llm_provider = "Ollama";
    config_.llm_base_url = "http://127.0.0.1:11434";
    config_.agent_default_model = "llama";
  }
  void TearDown() override {
    // The store goes first because it was built on the database. Both references are dropped here,
    // while the pools and the folder still exist.
    store_.reset();
    db_.reset();
  }

  // Passing false hands over a null store, which leaves the file as the one possible source.
  std::shared_ptr<ControlState> load(bool with_store = true) {
    return run_coro(load_world(with_store ? store_ : nullptr, file_.string(), config_, pools_.io()));
  }
  // Row id -> stored text.
  std::map<std::string, std::string> rows() {
    // Reads the table directly and not through the store, so rows kept aside under other ids are
    // visible too.
    std::map<std::string, std::string> out;
    auto r = run_coro(db_->query("SELECT id, data FROM control_snapshots"));
    for (const auto& row : r.value()) out[*row.text(0)] = *row.text(1);
    return out;
  }
  void persist(const ControlState& w, ControlSnapshotStore* store, const std::string& path,
               SnapshotSaveMoment moment = SnapshotSaveMoment::Periodic) {
    // Wraps the pass in a coroutine that returns a value. The lambda captures by reference and is
    // a named local, so it and what it refers to outlive the run below. A failed step is not
    // reported back, so tests look for it in the log.
    auto pass = [&]() -> boost::asio::awaitable<bool> {
      co_await persist_world_snapshot(w, store, path, moment);
      co_return true;
    };
    run_coro(pass());
  }
  // Stores the text without parsing it, which is how tests plant a broken record. A failure here
  // ends this helper and not the calling test.
  void put_record(const std::string& text) { ASSERT_TRUE(run_coro(store_->save_text(text))); }
  // The mode serves as a marker: snapshots that are otherwise equal show by it which copy a world
  // came from.
  static ControlStateSnapshot with_mode(std::string mode) {
    ControlStateSnapshot s = world_test::full_snapshot();
    s.llm_mode = std::move(mode);
    return s;
  }

  // The order of these members matters. The file path is built from the folder, and members are
  // destroyed from last to first, so the folder and the pools go after everything that uses them.
  BlockingPools pools_;
  world_test::TempDir dir_;
  fs::path file_ = dir_ / "control_state.json";
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<ControlSnapshotStore> store_;
  config::AppConfig config_;
  world_test::LogCapture log_{"quorvessan_world::state"};
};

TEST_F(WorldLoading, NothingSavedGivesAFreshWorldQuietly) {
  auto w = load();
  EXPECT_EQ(w->departments.copy().size(), 3u);
  EXPECT_EQ(w->llm_providers.copy()[0].provider_type, "ollama");
  EXPECT_EQ(w->llm_models.copy()[0].name, "llama");
  // Reports every unexpected line as a failure of its own, so the output shows the text and not
  // just a count.
  for (const auto& line : log_.lines()) ADD_FAILURE() << line;
}

TEST_F(WorldLoading, ARecordWinsOverTheFile) {
  put_record(json::to_json(with_mode("from-record")));
  write_file(file_, json::to_json_pretty(with_mode("from-file")));
  auto w = load();
  EXPECT_EQ(w->llm_mode.copy(), "from-record");
  // The search gives the position of a matching line, or -1 when there is none.
  EXPECT_NE(log_.find("info Loaded control state from database snapshot"), -1);
  EXPECT_EQ(log_.find("from disk"), -1);
  // The file that was not chosen stays where it is, as it is readable.
  EXPECT_TRUE(fs::exists(file_));
}

// The time the world was taken is the time of the copy it came from: a file written after the
// record (a stop between the two writes) must not make task rows written in between look older
// than the world.
TEST_F(WorldLoading, TheWorldIsAsOldAsTheCopyItCameFrom) {
  // The record gets a fixed time and the file gets the moment it is written, so a time taken from
  // the wrong copy would show.
  ASSERT_TRUE(run_coro(store_->save_text(json::to_json(with_mode("from-record")), "2026-12-01T10:00:00Z")));
  write_file(file_, json::to_json_pretty(with_mode("from-file")));
  std::optional<Timestamp> saved_at;
  auto w = run_coro(load_world(store_, file_.string(), config_, pools_.io(), &saved_at));
  EXPECT_EQ(w->llm_mode.copy(), "from-record");
  ASSERT_TRUE(saved_at);
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  EXPECT_EQ(format_rfc3339(*saved_at), format_rfc3339(*parse_rfc3339("2026-12-01T10:00:00Z")));

  // Without a record the file's own time counts.
  const auto file_time = std::chrono::file_clock::now() - std::chrono::hours(5);
  // Five hours back sets the file's time well apart from the present, so a load that reported the
  // current time would miss by far more than the tolerance.
  fs::last_write_time(file_, file_time);
  w = run_coro(load_world(nullptr, file_.string(), config_, pools_.io(), &saved_at));
  EXPECT_EQ(w->llm_mode.copy(), "from-file");
  ASSERT_TRUE(saved_at);
  // Allows a second of difference because a file system may store times more coarsely than the
  // clock gives them.
  EXPECT_LT(std::chrono::abs(*saved_at - std::chrono::file_clock::to_sys(file_time)),
            std::chrono::seconds(1));

  // Nothing to load: no time.
  fs::remove(file_);
  // The variable still holds the file's time from the load before, so the load has to clear it and
  // not merely leave it alone.
  w = run_coro(load_world(nullptr, file_.string(), config_, pools_.io(), &saved_at));
  EXPECT_FALSE(saved_at);
}

// The record is used; the unreadable file is kept aside instead of being replaced by the next save.
TEST_F(WorldLoading, ARecordAndACorruptFileUseTheRecord) {
  put_record(json::to_json(with_mode("from-record")));
  write_file(file_, "{\"departments\":[");
  auto w = load();
  EXPECT_EQ(w->llm_mode.copy(), "from-record");
  // The file is examined although the record is used. Without that, the save below would replace
  // the damaged content and it would be lost.
  auto aside = names_starting(dir_.path(), "control_state.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(dir_ / aside[0]), "{\"departments\":[");
  // The message about falling back to a fresh world must not appear, since the record was good.
  EXPECT_EQ(log_.find("Could not load control state"), -1);

  persist(*w, store_.get(), file_.string());
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(read_file(file_)).value().llm_mode, "from-record");
  EXPECT_EQ(read_file(dir_ / aside[0]), "{\"departments\":[");
}

TEST_F(WorldLoading, NoRecordAndAValidFileLoadsTheFile) {
  write_file(file_, json::to_json_pretty(with_mode("from-file")));
  auto w = load();
  EXPECT_EQ(w->llm_mode.copy(), "from-file");
  EXPECT_NE(log_.find("info Loaded control state from disk path=" + file_.string()), -1);
  auto without_store = load(false);
  EXPECT_EQ(without_store->llm_mode.copy(), "from-file");
}

// The unreadable record is copied, as stored, to a row of its own before anything saves over it;
// start-up goes on with the file.
TEST_F(WorldLoading, ACorruptRecordIsKeptAsideAndTheFileIsUsed) {
  // The first 100 characters of the compact text end in the middle of the document, so it cannot
  // be parsed.
  const std::string broken = json::to_json(with_mode("lost")).substr(0, 100);
  put_record(broken);
  write_file(file_, json::to_json_pretty(with_mode("from-file")));
  auto w = load();
  EXPECT_EQ(w->llm_mode.copy(), "from-file");

  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  const auto kept =
      std::find_if(stored.begin(), stored.end(), [](const auto& r) { return r.first != "main"; });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(kept->first.rfind("corrupt-", 0), 0u);
  EXPECT_EQ(kept->second, broken);
  // Copied because the iterator points into the map, which is replaced after the save below.
  const std::string kept_id = kept->first;
  const int copied =
      log_.find("error control state: unreadable database snapshot kept aside row=" + kept->first);
  const int warned = log_.find(
      "warning Failed to load control snapshot from database; falling back to file "
      "error=parse control snapshot");
  const int from_disk = log_.find("info Loaded control state from disk");
  EXPECT_NE(copied, -1);
  // The order shows that the copy was made before start-up moved on. Testing the first position
  // against -1 is enough: the other two must be larger, so they were found as well.
  EXPECT_LT(copied, warned);
  EXPECT_LT(warned, from_disk);

  persist(*w, store_.get(), file_.string());
  stored = rows();
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(stored.at("main")).value().llm_mode, "from-file");
  // The save replaced the main row and left the kept one as it was.
  EXPECT_EQ(stored.at(kept_id), broken);
}

TEST_F(WorldLoading, BothUnreadableGiveAFreshWorldAndKeepBoth) {
  put_record("not json");
  write_file(file_, "");
  auto w = load();
  EXPECT_EQ(w->departments.copy().size(), 3u);
  EXPECT_NE(log_.find("warning Could not load control state; using fresh path=" + file_.string() +
                      " error=EOF while parsing a value"),
            -1);
  // One row is main and the other is the copy kept aside.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(names_starting(dir_.path(), "control_state.json.corrupt-").size(), 1u);

  // A second start in the same second keeps the next bad copies under distinct names.
  put_record("still not json");
  write_file(file_, "{");
  load();
  // Storing the new text overwrote main, and this start added one more copy: main and two kept
  // rows make three. The damaged file is moved instead of copied, so two files are expected there.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(names_starting(dir_.path(), "control_state.json.corrupt-").size(), 2u);
}

TEST_F(WorldLoading, PersistWritesFileThenRecordAndWarnsPerStep) {
  auto w = ControlState::from_snapshot(with_mode("saved"));
  persist(*w, store_.get(), file_.string());
  // The same world is written twice in different layouts, indented in the file and compact in the
  // record.
  EXPECT_EQ(read_file(file_), json::to_json_pretty(world_test::as_saved(with_mode("saved"))));
  EXPECT_EQ(rows().at("main"), json::to_json(world_test::as_saved(with_mode("saved"))));
  EXPECT_TRUE(log_.lines().empty());

  // A file that cannot be written does not stop the record.
  write_file(dir_ / "blocker", "x");
  const std::string bad_path = (dir_ / "blocker/control_state.json").string();
  // Changed so that the record can be told from the one the first pass wrote.
  w->llm_mode.write([](auto& m) { m = "later"; });
  persist(*w, store_.get(), bad_path);
  EXPECT_NE(log_.find("warning Control state persist failed path=" + bad_path + " error="), -1);
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(rows().at("main")).value().llm_mode, "later");

  // The same failure is worded differently when the save happens at shutdown.
  persist(*w, store_.get(), bad_path, SnapshotSaveMoment::Shutdown);
  EXPECT_NE(log_.find("warning Failed to persist control state on shutdown error="), -1);

  // Without a store only the file is written.
  persist(*w, nullptr, file_.string());
  // The file still held "saved" from the first pass, because both passes since then had a path
  // that could not be written.
  EXPECT_EQ(json::from_json<ControlStateSnapshot>(read_file(file_)).value().llm_mode, "later");
}

}  // namespace
}  // namespace qv::gateway
