// The three file tools as the model calls them, and the jail start-up installs only for a gateway
// bound to this machine.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/cost_tracker.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/ops/local_files.hpp"
#include "gateway/src/startup/service_assembly.hpp"
#include "gateway/tests/chat/chat_knowledge_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway::chat {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using qv::test::run_coro;

// Runs the three file tools on a real temporary directory and checks when they are offered, what
// they answer and what they leave on disk. The fixture builds a LocalFiles with one root for notes
// and one for projects and puts it in the state of a ChatToolScope. A maker takes that scope and
// returns a tool or null, and call then runs the tool on JSON arguments. The last two tests leave
// the fixture aside: one assembles the services for two bind addresses, the other starts the
// gateway process.
struct FileTools : ::testing::Test {
  void SetUp() override {
    jail = std::make_shared<LocalFiles>(tmp.path() / "Desktop", tmp.path() / "projects");
    // No start-up code runs for this fixture, so it makes the two roots itself.
    ASSERT_TRUE(jail->ensure_roots());
    scope.state = ServerState::create("test", std::nullopt, nullptr, "sqlite").with_local_files(jail);
    scope.workspace_id = "ws1";
    // A tool needs this flag as well as the jail in the state; the first test takes them away one
    // at a time.
    scope.local_machine_allowed = true;
  }
  // Declared first and so destroyed last, after the jail and the scope that refer to the
  // directory.
  qv::test::TempDir tmp;
  std::shared_ptr<LocalFiles> jail;
  ChatToolScope scope;
};

TEST_F(FileTools, OfferedOnlyToTheOperatorOfAGatewayWithAJail) {
  using Maker = std::shared_ptr<const tools::Tool> (*)(const ChatToolScope&);
  // The three makers share one signature, so a single loop can hold them all to the same rules.
  const std::pair<Maker, std::string> makers[] = {{make_save_note_to_desktop_tool, "save_note_to_desktop"},
                                                  {make_create_folder_tool, "create_folder"},
                                                  {make_write_local_file_tool, "write_local_file"}};
  // Each copy differs from the working scope in one thing, so a null result can be put down to
  // that thing.
  ChatToolScope relayed = scope;
  relayed.local_machine_allowed = false;
  ChatToolScope jailless = scope;
  jailless.state.local_files = nullptr;
  for (const auto& [make, name] : makers) {
    auto tool = make(scope);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->parameters_schema()["type"], "object");
    EXPECT_FALSE(make(relayed)) << name;
    EXPECT_FALSE(make(jailless)) << name;
  }
  // The raw string pieces join into one literal. The comparison is on the dumped text, so the
  // order of the keys counts too: "type" before "properties", "path" before "content".
  EXPECT_EQ(
      make_write_local_file_tool(scope)->parameters_schema().dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"File path relative to the )"
      R"(Quorvessan folder, e.g. \"clients/acme/brief.md\"."},"content":{"type":"string","description":)"
      R"("The file's full contents."}},"required":["path","content"]})");
}

TEST_F(FileTools, AnswersAndRefusals) {
  const fs::path projects = jail->projects_root();
  const fs::path notes = jail->notes_root();
  struct Case {
    std::shared_ptr<const tools::Tool> (*make)(const ChatToolScope&);
    // Either an object with named fields or an array that gives the fields in order, so ["a/../b"]
    // is a path alone.
    Json args;
    std::string output;
  };
  // The title "Q3 plan: review!" becomes "Q3-plan-review": a run of blanks and punctuation turns
  // into one hyphen, and none is left at the end. "a/../b" stays inside the root and resolves to
  // "b", while "a/../../x" climbs out and is refused. The size limit is 1048576 bytes, so one byte
  // more is the smallest refusal. That last answer uses the R"x( delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {make_save_note_to_desktop_tool, Json{{"title", "Q3 plan: review!"}, {"content", "Buy milk"}},
       R"({"ok":true,"path":")" + (notes / "Q3-plan-review.md").string() +
           R"(","file":"Q3-plan-review.md"})"},
      {make_save_note_to_desktop_tool, Json{{"title", "only a title"}},
       R"({"ok":false,"error":"bad arguments: missing field `content`"})"},
      {make_save_note_to_desktop_tool, Json{{"content", "   "}},
       R"({"ok":false,"error":"refusing to write an empty note"})"},
      {make_create_folder_tool, Json{{"path", "clients/acme"}},
       R"({"ok":true,"path":")" + (projects / "clients/acme").string() + R"("})"},
      {make_create_folder_tool, Json::array({"a/../b"}),
       R"({"ok":true,"path":")" + (projects / "b").string() + R"("})"},
      {make_create_folder_tool, Json{{"path", 3}},
       R"({"ok":false,"error":"bad arguments: invalid type: integer `3`, expected a string"})"},
      {make_create_folder_tool, Json::array(),
       R"({"ok":false,"error":"bad arguments: invalid length 0, expected struct CreateFolderArgs with 1 element"})"},
      {make_create_folder_tool, Json::array({"a", "b"}),
       R"({"ok":false,"error":"bad arguments: invalid length 2, expected fewer elements in array"})"},
      {make_save_note_to_desktop_tool, Json::array({"only content"}),
       R"({"ok":false,"error":"bad arguments: invalid length 1, expected struct SaveNoteToDesktopArgs with 2 elements"})"},
      {make_create_folder_tool, Json{{"path", "/tmp/x"}},
       R"({"ok":false,"error":"absolute paths are not allowed; give a path relative to the folder"})"},
      {make_write_local_file_tool, Json{{"path", "docs/brief.md"}, {"content", "hello"}},
       R"({"ok":true,"path":")" + (projects / "docs/brief.md").string() + R"("})"},
      {make_write_local_file_tool, Json{{"path", "docs/x.md"}},
       R"({"ok":false,"error":"bad arguments: missing field `content`"})"},
      {make_write_local_file_tool, Json{{"path", "a/../../x"}, {"content", "x"}},
       R"({"ok":false,"error":"path escapes the allowed folder"})"},
      {make_write_local_file_tool,
       Json{{"path", "big.txt"}, {"content", std::string(kLocalFileMaxBytes + 1, 'x')}},
       R"x({"ok":false,"error":"file is too large (1048577 bytes)"})x"},
  };
  for (const auto& c : cases) {
    auto a = call(c.make(scope), c.args);
    // The cut at 80 characters keeps the megabyte of the oversized case out of a failure message.
    EXPECT_EQ(a.text, c.output) << c.args.dump().substr(0, 80);
    // The error flag and the "ok" field have to agree, for refusals as for successes.
    EXPECT_EQ(a.is_error, !a.json["ok"].get<bool>());
  }
  // Both levels were made by one call, although "clients" did not exist before.
  EXPECT_TRUE(fs::is_directory(projects / "clients/acme"));
  // The oversized write was refused without leaving even a partial file.
  EXPECT_FALSE(fs::exists(projects / "big.txt"));
}

// The file work runs on the gateway's file pool when it has one, with the same answers.
TEST_F(FileTools, RunsOnTheFilePool) {
  BlockingPools pools;
  scope.state = scope.state.with_blocking_pools(pools);
  // Made after the pools were put in the state, since the maker works from the scope it is given.
  auto a = call(make_write_local_file_tool(scope), Json{{"path", "pooled.txt"}, {"content", "p"}});
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_TRUE(fs::exists(jail->projects_root() / "pooled.txt"));
}

// Finds no program and supplies no provider, so the assembly below does not depend on what is
// installed on the machine running the test.
class NoAdapters final : public LlmAdapterFactory {
 public:
  bool program_on_path(std::string_view) const override { return false; }
  std::unique_ptr<llm::LlmProvider> ollama(std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> claude_code() const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> codex() const override { return nullptr; }
};

TEST(FileToolsStartup, TheJailIsInstalledOnlyForALoopbackBind) {
  qv::test::TempDir home;
  BlockingPools pools;
  auto db = *memory::open_database("file://" + home.path().string() + "/db", pools.io());
  // The store tables are defined before the services that use them are assembled.
  StoreHandles stores = run_coro(define_store_schemas(db, pools.cpu()));
  DatabaseConnection connection;
  connection.db = db;
  connection.backend = "sqlite";
  const NoAdapters adapters;
  struct Case {
    std::string bind;
    bool jail;
  };
  for (const auto& c : {Case{"127.0.0.1", true}, Case{"0.0.0.0", false}}) {
    auto config = std::make_shared<config::AppConfig>();
    config->bind = c.bind;
    // Set apart from the home's own folders, to show that the projects root follows the
    // configuration while the notes root follows the home.
    config->projects_root = (home.path() / "mine" / "projects").string();
    AssemblyInputs in;
    in.config = config;
    // The connection, stores, pools and adapters are passed by address. They are declared outside
    // the loop and so outlive each assembled state.
    in.connection = &connection;
    in.stores = &stores;
    in.world = std::make_shared<ControlState>();
    in.cost_tracker = std::make_shared<Guarded<CostTracker>>();
    in.home = home.path().string();
    in.pools = &pools;
    in.adapters = &adapters;
    boost::asio::io_context io;
    auto state = assemble_services(in, io.get_executor());
    ASSERT_TRUE(state) << state.error().joined();
    // An assertion rather than an expectation, because the checks below dereference the jail.
    ASSERT_EQ(state->local_files != nullptr, c.jail) << c.bind;
    if (c.jail) {
      // The roots are held in resolved form, so the expected path is resolved as well in case the
      // temporary directory lies behind a symbolic link. fs::canonical fails on a missing path, so
      // this also shows that the folder was made.
      EXPECT_EQ(state->local_files->projects_root(), fs::canonical(home.path() / "mine" / "projects"));
      EXPECT_EQ(state->local_files->notes_root(), fs::canonical(home.path() / "Desktop"));
    }
    state->engine.reset();
  }
}

// The real binary on its default loopback bind makes both roots in the user's home at start-up.
TEST(FileToolsStartup, TheGatewayMakesItsFileRootsAtStartUp) {
  auto gw = qv::gateway::test::GatewayProcess::start();
  // The first answer comes once start-up has assembled its services (the listener opens earlier).
  qv::gateway::test::GatewayClient client{gw.port()};
  EXPECT_EQ(client.get("/health").status, 200) << gw.output();
  EXPECT_TRUE(fs::is_directory(gw.home() / "Desktop")) << gw.output();
  // The test sets no projects root, so the default folder in the home is the one to look for.
  EXPECT_TRUE(fs::is_directory(gw.home() / "Quorvessan")) << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway::chat
