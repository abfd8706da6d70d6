#include "testing/fake_cli.hpp"

#include "common/files.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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
  auto run = nlohmann::ordered_json::parse(f, nullptr, false);
  if (run.is_object() && run.contains("pid") && run.contains("start")) {
    run["pid"] = host_pid(run["pid"].get<long>(), run["start"].get<long long>(), run.value("pidns", ""));
  }
  return run;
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

namespace {

// Field 22 of /proc/<pid>/stat (when it started, in clock ticks since boot), and the last number of
// the NSpid line of its status (its number in its own PID namespace); 0 when it is gone.
// Each read whole at once, as stat_fields does: the process may end while it is read.
long long started_at(const std::string& proc) {
  const std::string text = qv::read_file(proc + "/stat").value_or(std::string());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoll(field);
  }
  return 0;
}

long innermost_pid(const std::string& proc) {
  std::istringstream f(qv::read_file(proc + "/status").value_or(std::string()));
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    long n = 0, last = 0;
    while (numbers >> n) last = n;
    return last;
  }
  return 0;
}

}  // namespace

pid_t host_pid(long pid, long long start, const std::string& pid_namespace) {
  if (start <= 0) return static_cast<pid_t>(pid);
  const auto same = [&](const std::string& proc) {
    if (started_at(proc) != start) return false;
    std::error_code ec;
    return pid_namespace.empty() ||
           std::filesystem::read_symlink(proc + "/ns/pid", ec).string() == pid_namespace;
  };
  if (same("/proc/" + std::to_string(pid))) return static_cast<pid_t>(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (same(entry.path().string()) && innermost_pid(entry.path().string()) == pid) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return kGonePid;
}

pid_t read_pid(const std::filesystem::path& file) {
  long pid = 0;
  long long start = 0;
  std::string pid_namespace;
  const bool written = eventually(
      [&] {
        std::ifstream f(file);
        if (!(f >> pid) || pid <= 0) return false;
        if (!(f >> start)) start = 0;
        if (!(f >> pid_namespace)) pid_namespace.clear();
        return true;
      },
      patience(), std::chrono::milliseconds(10));
  return written ? host_pid(pid, start, pid_namespace) : -1;
}

}  // namespace qv::test
