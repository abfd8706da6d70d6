#include "testing/fake_cli.hpp"

#include "common/files.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qv::test {

FakeCliOnPath::FakeCliOnPath(std::initializer_list<std::string> names, bool alone_on_path) {
  for (const auto& name : names) {
    // A copy, not a link: the fake finds its scenario beside the file it was started from.
    std::filesystem::copy_file(fake_cli_binary(), program(name));
    std::filesystem::permissions(program(name), std::filesystem::perms::owner_all);
  }
  const char* old = std::getenv("PATH");
  std::string path = dir_.path().string();
  if (!alone_on_path && old && *old) path += std::string(":") + old;
  path_.set("PATH", path);
}

void FakeCliOnPath::set_scenario(const std::string& name, const nlohmann::ordered_json& scenario) const {
  dir_.write(name + ".scenario.json", scenario.dump());
}

nlohmann::ordered_json claude_no_conversation_steps(const std::string& session_id) {
  const std::string why = "No conversation found with session ID: " + session_id;
  const nlohmann::ordered_json result = {{"type", "result"},
                                         {"subtype", "error_during_execution"},
                                         {"duration_ms", 0},
                                         {"duration_api_ms", 0},
                                         {"is_error", true},
                                         {"num_turns", 0},
                                         {"stop_reason", nullptr},
                                         {"session_id", session_id},
                                         {"total_cost_usd", 0},
                                         {"modelUsage", nlohmann::ordered_json::object()},
                                         {"permission_denials", nlohmann::ordered_json::array()},
                                         {"errors", nlohmann::ordered_json::array({why})},
                                         {"startup_failure_reason", "resume_target_not_found"},
                                         {"result_index", 0}};
  return nlohmann::ordered_json::array({{{"out", result.dump() + "\n"}}, {{"err", why + "\n"}}});
}

nlohmann::ordered_json FakeCliOnPath::record(const std::string& name) const {
  std::ifstream f(record_path(name), std::ios::binary);
  if (!f) return nullptr;
  return nlohmann::ordered_json::parse(f, nullptr, false);
}

nlohmann::ordered_json FakeCliOnPath::wait_for_run(const std::string& name, const std::string& first_arg,
                                                   std::chrono::milliseconds timeout) const {
  nlohmann::ordered_json run;
  const bool came = eventually(
      [&] {
        run = record(name);
        return run.is_object() && run["argv"].size() >= 2 && run["argv"][1] == first_arg;
      },
      timeout);
  return came ? run : nullptr;
}

namespace {

// The fields of /proc/PID/stat after the program's name (state first), or empty when the process
// is gone. Read whole at once: a stream's read of a process that just ended throws (ESRCH).
std::string stat_fields(pid_t pid) {
  const std::string line = qv::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2);
}

}  // namespace

char process_state(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.empty() ? '\0' : fields[0];
}

pid_t parent_of(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.size() > 2 ? static_cast<pid_t>(std::atoi(fields.c_str() + 2)) : 0;
}

bool process_dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const char state = process_state(pid);
  return state == '\0' || state == 'Z';
}

bool dies_soon(pid_t pid) {
  return eventually([&] { return process_dead(pid); }, patience(), std::chrono::milliseconds(10));
}

pid_t read_pid(const std::filesystem::path& file) {
  long pid = 0;
  const bool written = eventually(
      [&] {
        std::ifstream f(file);
        return f >> pid && pid > 0;
      },
      patience(), std::chrono::milliseconds(10));
  return written ? static_cast<pid_t>(pid) : -1;
}

}  // namespace qv::test
