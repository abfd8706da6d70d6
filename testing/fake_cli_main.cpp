// A stand-in for the command-line programs the gateway runs (claude, codex, opencode, cursor-agent,
// …). Installed under any name, it reads "<its own path>.scenario.json" (or the file that
// QV_FAKE_CLI_SCENARIO names) and plays it:
//
//   {
//     "record": "/tmp/x/run.json",   // write {"argv", "pid", "stdin", "env", "cwd"} of this run there
//     "steps": [
//       {"out": "text"}, {"err": "text"},                  // write to stdout / stderr
//       {"out_hex": "66 ff 0a"}, {"err_hex": "..."},       // raw bytes, invalid UTF-8 included
//       {"out_repeat": "x", "count": 1000}, {"err_repeat": "y", "count": 204800},
//       {"sleep_ms": 200},
//       {"grandchild": "/tmp/x/pid"},  // fork a child that keeps our pipes and sleeps for ever;
//                                      // its process id is written to the file before the next
//                                      // step, so output after it shows the grandchild exists
//       {"hang": true},                // sleep for ever
//       {"sh": "git commit ..."}       // run a shell command in the working folder and wait for it;
//                                      // its output goes nowhere, so the stream stays clean
//     ],
//     "ignore_term": false,  // when true, SIGTERM is ignored (only KILL ends the program)
//     "signal": 0,           // when set, the program ends by raising this signal
//     "exit": 0,             // exit status otherwise
//     "cases": [{"when_arg": "--version", "steps": [...], "exit": 0}], // first case whose argument
//                                                                        // occurs replaces the above
//     "claude_result": {"type": "result", "subtype": "success", "is_error": false, "result": "hi", ...}
//   }
//
// Installed as "claude" it also behaves as the real program does, whatever the scenario says:
//   - run by root with "--dangerously-skip-permissions" (or "--permission-mode bypassPermissions")
//     it prints the program's refusal to standard error and exits 1, after recording the run;
//   - "--session-id ID" is refused as the program refuses it, after recording the run: an ID that is
//     no UUID, or one beside "--resume" or "--continue" without "--fork-session" (exit 1);
//   - "claude_result", after the steps, is printed as `-p --output-format json` prints it: the one
//     object on a line, or, under "--verbose" or `"verbose": true` in $HOME/.claude/settings.json,
//     a JSON array of every message (a system init, the assistant's message, the result). An
//     "is_error" result exits 1 unless "exit" says otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

void write_fd(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string read_all_stdin() {
  std::string in;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

[[noreturn]] void sleep_for_ever() {
  while (true) ::pause();
}

std::string own_name() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.filename().string();
}

bool has_arg(const std::vector<std::string>& args, const std::string& wanted) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == wanted) return true;
  return false;
}

// The value after `flag`, if the flag is there with one.
const std::string* arg_value(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == flag) return &args[i + 1];
  return nullptr;
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The program's refusal of its "--session-id", if it refuses it.
std::optional<std::string> session_id_refusal(const std::vector<std::string>& args) {
  const std::string* id = arg_value(args, "--session-id");
  if (!id) return std::nullopt;
  if (!is_uuid(*id)) return "Error: Invalid session ID. Must be a valid UUID.\n";
  const bool resumes =
      has_arg(args, "--resume") || has_arg(args, "-r") || has_arg(args, "--continue") || has_arg(args, "-c");
  if (resumes && !has_arg(args, "--fork-session"))
    return "Error: --session-id with --continue or --resume also needs --fork-session.\n";
  return std::nullopt;
}

bool asks_bypass(const std::vector<std::string>& args) {
  if (has_arg(args, "--dangerously-skip-permissions")) return true;
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--permission-mode" && args[i + 1] == "bypassPermissions") return true;
  return false;
}

// `--verbose`, or the user's claude settings asking for it.
bool claude_verbose(const std::vector<std::string>& args) {
  if (has_arg(args, "--verbose")) return true;
  const char* home = std::getenv("HOME");
  if (!home) return false;
  std::ifstream f(std::filesystem::path(home) / ".claude" / "settings.json", std::ios::binary);
  if (!f) return false;
  Json settings = Json::parse(f, nullptr, false);
  return settings.is_object() && settings.value("verbose", false) == true;
}

// What `claude -p --output-format json` prints for `result`.
std::string claude_json_output(const Json& result, bool verbose) {
  if (!verbose) return result.dump() + "\n";
  const std::string session = result.value("session_id", "00000000-0000-4000-8000-000000000000");
  Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"tools", Json::array()}};
  Json text = {{"type", "text"}, {"text", result.value("result", "")}};
  Json assistant = {{"type", "assistant"},
                    {"message", {{"role", "assistant"}, {"content", Json::array({text})}}},
                    {"session_id", session}};
  return Json::array({init, assistant, result}).dump() + "\n";
}

std::string scenario_path() {
  if (const char* named = std::getenv("QV_FAKE_CLI_SCENARIO")) return named;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.string() + ".scenario.json";
}

// When this process started, in clock ticks since boot: the same in every PID namespace.
long long start_time() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The state is field 3; the start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoll(field);
  }
  return 0;
}

// This process's PID namespace ("pid:[4026532…]"): with the number and the start time it tells the
// test which process of the machine this is, even when another sandbox's program has the same
// number and started in the same clock tick.
std::string pid_namespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file(scenario_path(), std::ios::binary);
  if (!file) {
    write_fd(2, "fake cli: no scenario at " + scenario_path() + "\n");
    return 97;
  }
  Json scenario = Json::parse(file, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) {
    write_fd(2, "fake cli: scenario is not a JSON object\n");
    return 98;
  }
  std::vector<std::string> args(argv, argv + argc);
  if (auto cases = scenario.find("cases"); cases != scenario.end() && cases->is_array()) {
    for (const auto& c : *cases) {
      const std::string when = c.value("when_arg", "");
      bool hit = false;
      for (size_t i = 1; i < args.size(); ++i) hit = hit || args[i] == when;
      if (hit) {
        Json chosen = c;
        if (!chosen.contains("record") && scenario.contains("record")) chosen["record"] = scenario["record"];
        scenario = chosen;
        break;
      }
    }
  }

  if (scenario.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);

  if (auto record = scenario.find("record"); record != scenario.end() && record->is_string()) {
    Json r = Json::object();
    r["argv"] = args;
    r["pid"] = static_cast<long>(::getpid());
    // In a sandbox of its own the number is the namespace's: the start time tells the test which
    // process of the machine it is.
    r["start"] = start_time();
    r["pidns"] = pid_namespace();
    r["stdin"] = read_all_stdin();
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    r["env"] = env;
    std::error_code ec;
    r["cwd"] = std::filesystem::current_path(ec).string();
    write_file(record->get<std::string>(), r.dump(2, ' ', false, Json::error_handler_t::replace));
  }

  const bool as_claude = own_name() == "claude";
  if (as_claude && ::geteuid() == 0 && asks_bypass(args)) {
    write_fd(
        2, "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n");
    return 1;
  }
  if (auto refused = as_claude ? session_id_refusal(args) : std::nullopt) {
    write_fd(2, *refused);
    return 1;
  }

  for (const auto& step : scenario.value("steps", Json::array())) {
    if (step.contains("out")) write_fd(1, step["out"].get<std::string>());
    if (step.contains("err")) write_fd(2, step["err"].get<std::string>());
    if (step.contains("out_hex")) write_fd(1, from_hex(step["out_hex"].get<std::string>()));
    if (step.contains("err_hex")) write_fd(2, from_hex(step["err_hex"].get<std::string>()));
    for (const char* key : {"out_repeat", "err_repeat"}) {
      if (!step.contains(key)) continue;
      const std::string unit = step[key].get<std::string>();
      std::string all;
      for (long i = 0, n = step.value("count", 1L); i < n; ++i) all += unit;
      write_fd(key[0] == 'o' ? 1 : 2, all);
    }
    if (step.contains("sleep_ms")) ::usleep(static_cast<useconds_t>(step["sleep_ms"].get<long>() * 1000));
    if (step.contains("grandchild")) {
      const std::string pid_file = step["grandchild"].get<std::string>();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGTERM, SIG_DFL);
        write_file(pid_file,
                   std::to_string(::getpid()) + " " + std::to_string(start_time()) + " " + pid_namespace());
        sleep_for_ever();
      }
      for (int i = 0; pid > 0 && i < 6000 && !std::filesystem::exists(pid_file); ++i) ::usleep(5000);
    }
    if (step.contains("sh")) {
      const std::string command = step["sh"].get<std::string>();
      pid_t pid = ::fork();
      if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (step.value("hang", false)) sleep_for_ever();
  }

  if (auto result = scenario.find("claude_result"); result != scenario.end() && result->is_object()) {
    write_fd(1, claude_json_output(*result, claude_verbose(args)));
    if (!scenario.contains("exit") && result->value("is_error", false)) return 1;
  }

  if (int sig = scenario.value("signal", 0); sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return scenario.value("exit", 0);
}
