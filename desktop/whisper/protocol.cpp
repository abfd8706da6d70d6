/*
 * Turns events into JSON lines and input lines into commands. Events pass through event_line into
 * emit, which writes them under a lock; diagnose writes to standard error without taking that
 * lock.
 */
#include "desktop/whisper/protocol.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace qv::whisper {

std::string event_line(const Event& event) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : event) object[key] = value;
  // The indent of -1 selects the compact form, and line feeds inside values are escaped, so an
  // event stays on one line.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit(const Event& event, std::FILE* out) {
  static std::mutex lock;
  // Built before locking, so the lock covers only the write and flush.
  const std::string line = event_line(event) + "\n";
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

InputLine read_command(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return Blank{};
  Unparseable ignored{std::string(trimmed)};
  // The false turns exceptions off: malformed JSON yields a discarded value, tested next.
  const auto value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return ignored;
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return ignored;
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "start") return Command::Start;
  if (name == "stop") return Command::Stop;
  if (name == "quit") return Command::Quit;
  return ignored;
}

void diagnose(std::string_view message) {
  std::string line = "[whisper] ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qv::whisper
