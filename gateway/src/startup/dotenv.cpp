/*
 * Turns the text of a `.env` file into name and value pairs and copies them into the process
 * environment. Loading looks for the file from the working folder upwards, reads it whole, parses
 * it and sets the pairs in file order. setenv changes state the whole process shares, so loading
 * belongs before other threads read the environment.
 */
#include "gateway/src/startup/dotenv.hpp"

#include <cstdlib>
#include <system_error>

#include "common/files.hpp"

namespace qv::gateway {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Strips "\r" as well, so a line that ended in \r\n parses like one that ended in \n alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// The value of one assignment; nothing when it is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
  raw = trim(raw);
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote == '\'' || quote == '"') {
    std::string out;
    size_t i = 1;
    for (; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == quote) break;
      // The escaped character is consumed here, so \" does not end the value. A backslash with
      // nothing after it is taken as it stands, and the value then counts as unterminated.
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        switch (n) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            out += n;
            break;
          default:
            out += '\\';
            out += n;
            break;
        }
        continue;
      }
      out += c;
    }
    if (i >= raw.size()) return std::nullopt;  // unterminated
    auto rest = trim(raw.substr(i + 1));
    // Only a comment may follow the closing quote: 'a' #x gives a, while 'a'b is malformed.
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // Bare: a comment starts at a "#" that follows white space.
  for (size_t i = 1; i < raw.size(); ++i) {
    // In a#b # note the first # follows a letter and stays; the second follows a space and cuts,
    // which leaves a#b.
    if (raw[i] == '#' && is_blank(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(trim(raw));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    auto line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    // The blank after the word decides: exportA=1 sets a variable named exportA, and export=1 one
    // named export.
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) break;
    auto name = trim(line.substr(0, eq));
    if (!valid_name(name)) break;
    auto value = parse_value(line.substr(eq + 1));
    if (!value) break;
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    if (std::filesystem::exists(candidate, ec)) return candidate;
    // The root folder is its own parent, so without this check the walk would not end there.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto file = find_dotenv(cwd);
  if (!file) return std::nullopt;
  auto text = read_file(*file);
  if (!text) return std::nullopt;
  // With overwrite off the first of two assignments wins: A=1 and then A=2 leaves A at 1.
  for (const auto& [name, value] : parse_dotenv(*text)) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return file;
}

}  // namespace qv::gateway
