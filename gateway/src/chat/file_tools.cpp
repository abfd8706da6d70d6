// The chat tools that write on the user's own machine, all through the local-file jail.

#include <boost/asio/awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/chat/knowledge_support.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/ops/local_files.hpp"

namespace qv::gateway::chat {
namespace {

struct SaveNoteToDesktopArgs {
  std::string content;
  std::optional<std::string> title;
};
struct CreateFolderArgs {
  std::string path;
};
struct WriteLocalFileArgs {
  std::string path;
  std::string content;
};

}  // namespace
}  // namespace qv::gateway::chat

template <>
struct qv::json::RecordFields<qv::gateway::chat::SaveNoteToDesktopArgs> {
  using R = qv::gateway::chat::SaveNoteToDesktopArgs;
  static constexpr std::string_view name = "SaveNoteToDesktopArgs";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields =
      std::make_tuple(required("content", &R::content), optional("title", &R::title));
};
template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateFolderArgs> {
  using R = qv::gateway::chat::CreateFolderArgs;
  static constexpr std::string_view name = "CreateFolderArgs";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields = std::make_tuple(required("path", &R::path));
};
template <>
struct qv::json::RecordFields<qv::gateway::chat::WriteLocalFileArgs> {
  using R = qv::gateway::chat::WriteLocalFileArgs;
  static constexpr std::string_view name = "WriteLocalFileArgs";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields =
      std::make_tuple(required("path", &R::path), required("content", &R::content));
};

namespace qv::gateway::chat {
namespace {

using namespace knowledge;
namespace asio = boost::asio;
using tools::ToolResult;

// The jail's work touches the disk: on the file pool when the gateway has one, else right here.
template <class F>
asio::awaitable<Result<std::filesystem::path>> on_file_pool(const ServerState& state, F work) {
  if (!state.blocking_pools) co_return work();
  co_return co_await run_blocking(state.blocking_pools->io(), std::move(work));
}

std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

Json save_note_schema() {
  return object_schema({{"content", typed_property("string", "The full note text.")},
                        {"title", typed_property("string", "Short title; becomes the filename.")}},
                       {"content"});
}

Json create_folder_schema() {
  return object_schema(
      {{"path",
        typed_property("string", "Folder path relative to the Quorvessan folder, e.g. \"clients/acme\".")}},
      {"path"});
}

Json write_file_schema() {
  return object_schema(
      {{"path",
        typed_property("string",
                       "File path relative to the Quorvessan folder, e.g. \"clients/acme/brief.md\".")},
       {"content", typed_property("string", "The file's full contents.")}},
      {"path", "content"});
}

class SaveNoteToDesktopTool final : public FixedTool {
 public:
  SaveNoteToDesktopTool(ServerState state, std::shared_ptr<LocalFiles> jail)
      : FixedTool(
            "save_note_to_desktop",
            "Write a note as a Markdown file on the user's Desktop, where they will see it. Use when the "
            "user "
            "asks to put a note on their desktop, or to leave/write something somewhere they can find it "
            "outside the app. For notes that only need to live inside the workspace, use create_note "
            "instead.",
            save_note_schema),
        state_(std::move(state)),
        jail_(std::move(jail)) {}

  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<SaveNoteToDesktopArgs>(arguments);
    if (!args) co_return tool_err("bad arguments: " + args.error().message());
    auto jail = jail_;
    auto work = [jail, a = std::move(*args)]() -> Result<std::filesystem::path> {
      std::optional<std::string_view> title;
      if (a.title) title = *a.title;
      return jail->save_note(title, a.content);
    };
    auto saved = co_await on_file_pool(state_, std::move(work));
    if (!saved) co_return tool_err(saved.error().message());
    Json out = Json::object();
    out["ok"] = true;
    out["path"] = path_text(*saved);
    out["file"] = path_text(saved->filename());
    co_return tool_ok(out);
  }

 private:
  ServerState state_;
  std::shared_ptr<LocalFiles> jail_;
};

class CreateFolderTool final : public FixedTool {
 public:
  CreateFolderTool(ServerState state, std::shared_ptr<LocalFiles> jail)
      : FixedTool("create_folder",
                  "Create a folder on the user's machine, inside their Quorvessan folder. Nested paths like "
                  "\"clients/acme\" are fine. Use when the user asks for a folder to be made locally.",
                  create_folder_schema),
        state_(std::move(state)),
        jail_(std::move(jail)) {}

  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateFolderArgs>(arguments);
    if (!args) co_return tool_err("bad arguments: " + args.error().message());
    auto jail = jail_;
    auto work = [jail, path = std::move(args->path)]() { return jail->create_folder(path); };
    auto made = co_await on_file_pool(state_, std::move(work));
    if (!made) co_return tool_err(made.error().message());
    Json out = Json::object();
    out["ok"] = true;
    out["path"] = path_text(*made);
    co_return tool_ok(out);
  }

 private:
  ServerState state_;
  std::shared_ptr<LocalFiles> jail_;
};

class WriteLocalFileTool final : public FixedTool {
 public:
  WriteLocalFileTool(ServerState state, std::shared_ptr<LocalFiles> jail)
      : FixedTool("write_local_file",
                  "Write a file on the user's machine, inside their Quorvessan folder. Parent folders are "
                  "created as "
                  "needed. Use for saving a document, list, or record the user asked to keep as a real file.",
                  write_file_schema),
        state_(std::move(state)),
        jail_(std::move(jail)) {}

  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<WriteLocalFileArgs>(arguments);
    if (!args) co_return tool_err("bad arguments: " + args.error().message());
    auto jail = jail_;
    auto work = [jail, a = std::move(*args)]() { return jail->write_file(a.path, a.content); };
    auto written = co_await on_file_pool(state_, std::move(work));
    if (!written) co_return tool_err(written.error().message());
    Json out = Json::object();
    out["ok"] = true;
    out["path"] = path_text(*written);
    co_return tool_ok(out);
  }

 private:
  ServerState state_;
  std::shared_ptr<LocalFiles> jail_;
};

// Only a caller the host rule admits, and only when the gateway holds a jail (loopback binds).
bool may_touch_machine(const ChatToolScope& scope) {
  return offers_machine_tools(scope);
}

}  // namespace

std::shared_ptr<const tools::Tool> make_save_note_to_desktop_tool(const ChatToolScope& scope) {
  if (!may_touch_machine(scope)) return nullptr;
  return std::make_shared<SaveNoteToDesktopTool>(scope.state, scope.state.local_files);
}

std::shared_ptr<const tools::Tool> make_create_folder_tool(const ChatToolScope& scope) {
  if (!may_touch_machine(scope)) return nullptr;
  return std::make_shared<CreateFolderTool>(scope.state, scope.state.local_files);
}

std::shared_ptr<const tools::Tool> make_write_local_file_tool(const ChatToolScope& scope) {
  if (!may_touch_machine(scope)) return nullptr;
  return std::make_shared<WriteLocalFileTool>(scope.state, scope.state.local_files);
}

}  // namespace qv::gateway::chat
