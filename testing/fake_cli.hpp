#pragma once
// Fake command-line programs for tests (claude, codex, opencode, cursor-agent, …): copies of one
// small program (testing/fake_cli_main.cpp, which documents the scenario format) in a temporary
// folder put first on PATH, each playing the scenario a test gives it.
//
//   FakeCliOnPath fake({"claude"});
//   fake.set_scenario("claude", {{"record", fake.record_path("claude")},
//                                {"steps", {{{"out", "{\"result\":\"hi\"}"}}}}});
//   ... run the adapter ...
//   Json run = fake.record("claude");   // {"argv": [...], "stdin": "...", "env": {...}, "cwd": "..."}

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/scoped_env.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::test {

class FakeCliOnPath {
 public:
  // Installs the fake under each of `names`. PATH becomes the folder followed by the old PATH, or
  // the folder alone when `alone_on_path`.
  explicit FakeCliOnPath(std::initializer_list<std::string> names, bool alone_on_path = false);

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program(const std::string& name) const { return dir_.path() / name; }
  // Replaces the scenario `name` plays on its next runs.
  void set_scenario(const std::string& name, const nlohmann::ordered_json& scenario) const;
  // A file in the folder for the scenario's "record" (or a grandchild's pid).
  std::filesystem::path record_path(const std::string& name) const {
    return dir_.path() / (name + ".record.json");
  }
  // What the last run that recorded into `record_path(name)` saw; null when none did.
  nlohmann::ordered_json record(const std::string& name) const;
  // The record of a run of `name` started with `first_arg` as its first argument, waiting up to
  // `timeout` for one; null when none came.
  nlohmann::ordered_json wait_for_run(const std::string& name, const std::string& first_arg,
                                      std::chrono::milliseconds timeout = patience()) const;

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// The steps of a fake claude answering, as the pinned release does, a resume of `session_id` for
// which it holds no conversation (the session never began): its result line and its standard
// error. The release exits 1 after them, which the scenario's "exit" must say.
nlohmann::ordered_json claude_no_conversation_steps(const std::string& session_id);

// Gone, or a zombie waiting for a parent that is not us.
bool process_dead(pid_t pid);
// The state letter /proc/PID/stat shows ('R', 'S', 'T', 'Z' …); 0 when the process is gone.
char process_state(pid_t pid);
// The parent of `pid` as /proc shows it; 0 when it is gone.
pid_t parent_of(pid_t pid);
// Waits for `process_dead`, as long as `patience()`.
bool dies_soon(pid_t pid);
// The pid a fake wrote to `file` (a grandchild's, say), waiting for it as long as `patience()`; -1 if none.
// A pid file may hold the process's start time and PID namespace after its number ("<pid> <start>
// <pid:[…]>", as the fake writes it): a number from a PID namespace of its own is then turned into
// the machine's.
pid_t read_pid(const std::filesystem::path& file);
// The machine's number of the process that has `pid` in its own PID namespace and started at `start`
// (field 22 of its stat), in the namespace `pid_namespace` names when given (the link
// /proc/PID/ns/pid: programs of other sandboxes share the number and may share the clock tick);
// `pid` itself without a start time; kGonePid when no such process runs.
pid_t host_pid(long pid, long long start, const std::string& pid_namespace = {});
// A number no process has: what host_pid answers for one that is gone.
inline constexpr pid_t kGonePid = 0x7fffffff;
// A shell command that writes the process `var` names ("$!", "$$") to `file` as read_pid reads it:
// its number, its start time and its PID namespace.
inline std::string shell_writes_pid(const std::string& var, const std::filesystem::path& file) {
  return "echo \"" + var + " $(cut -d\" \" -f22 /proc/" + var + "/stat) $(readlink /proc/" + var +
         "/ns/pid)\" > " + file.string();
}

}  // namespace qv::test
