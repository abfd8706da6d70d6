#include "gateway/src/ops/prompts.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qv::gateway::ops {
namespace {

enum class Key { Char, Enter, Backspace, Up, Down, Interrupt, Other };

struct KeyPress {
  Key key = Key::Other;
  char byte = 0;
};

// The terminal in raw mode (no echo, no line buffering, no signals from keys) while it lives.
class RawMode {
 public:
  static Result<RawMode> enter() {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      return fail("the onboarding wizard needs an interactive terminal: {}", std::strerror(errno));
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      return fail("could not set up the terminal: {}", std::strerror(errno));
    }
    return RawMode(saved);
  }
  RawMode(RawMode&& other) noexcept : saved_(other.saved_), active_(other.active_) { other.active_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  explicit RawMode(const termios& saved) : saved_(saved), active_(true) {}
  termios saved_;
  bool active_;
};

// Whether another byte arrives within a moment: an escape sequence comes in one burst, a lone
// Escape key press does not.
bool more_follows() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 50) == 1;
}

std::optional<char> read_byte() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

KeyPress read_key() {
  auto c = read_byte();
  if (!c || *c == 0x03 || *c == 0x04) return {Key::Interrupt};
  if (*c == '\r' || *c == '\n') return {Key::Enter};
  if (*c == 0x7f || *c == 0x08) return {Key::Backspace};
  if (*c == 0x1b) {
    // Arrow keys arrive as ESC [ A / ESC [ B (or ESC O A in application mode); a lone Escape is
    // ignored like any other key that means nothing here.
    if (!more_follows()) return {Key::Other};
    auto next = read_byte();
    if (!next || (*next != '[' && *next != 'O')) return {Key::Other};
    auto code = read_byte();
    if (!code) return {Key::Other};
    if (*code == 'A') return {Key::Up};
    if (*code == 'B') return {Key::Down};
    return {Key::Other};
  }
  if (static_cast<unsigned char>(*c) < 0x20) return {Key::Other};
  return {Key::Char, *c};
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Removes the last character (a whole UTF-8 sequence) of `text`.
void drop_last_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

Error interrupted() {
  return Error("Onboarding interrupted.");
}

class TerminalPrompter final : public Prompter {
 public:
  Result<bool> confirm(std::string_view question, bool default_yes) override {
    auto raw = RawMode::enter();
    if (!raw) return fail(std::move(raw.error()));
    say(fmt::format("? {} {} ", question, default_yes ? "(Y/n)" : "(y/N)"));
    for (;;) {
      const KeyPress k = read_key();
      if (k.key == Key::Interrupt) return tl::unexpected(interrupted());
      std::optional<bool> answer;
      if (k.key == Key::Enter) answer = default_yes;
      if (k.key == Key::Char && (k.byte == 'y' || k.byte == 'Y')) answer = true;
      if (k.key == Key::Char && (k.byte == 'n' || k.byte == 'N')) answer = false;
      if (answer) {
        say(*answer ? "yes\n" : "no\n");
        return *answer;
      }
    }
  }

  Result<std::size_t> select(std::string_view question, const std::vector<std::string>& items,
                             std::size_t default_index) override {
    if (items.empty()) return fail("nothing to choose from");
    auto raw = RawMode::enter();
    if (!raw) return fail(std::move(raw.error()));
    std::size_t at = default_index < items.size() ? default_index : 0;
    say(fmt::format("? {}\n", question));
    auto draw = [&](bool again) {
      std::string out;
      if (again) out += fmt::format("\x1b[{}A", items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += fmt::format("\r\x1b[2K{} {}\n", i == at ? ">" : " ", items[i]);
      }
      say(out);
    };
    draw(false);
    for (;;) {
      const KeyPress k = read_key();
      if (k.key == Key::Interrupt) return tl::unexpected(interrupted());
      if (k.key == Key::Enter) return at;
      if (k.key == Key::Up || (k.key == Key::Char && k.byte == 'k')) at = at == 0 ? items.size() - 1 : at - 1;
      if (k.key == Key::Down || (k.key == Key::Char && k.byte == 'j')) at = (at + 1) % items.size();
      draw(true);
    }
  }

  Result<std::string> input(std::string_view question, std::string_view initial) override {
    return read_line(question, std::string(initial), /*echo=*/true);
  }

  Result<std::string> password(std::string_view question) override {
    return read_line(question, std::string(), /*echo=*/false);
  }

 private:
  static Result<std::string> read_line(std::string_view question, std::string text, bool echo) {
    auto raw = RawMode::enter();
    if (!raw) return fail(std::move(raw.error()));
    const std::string prompt = fmt::format("? {}: ", question);
    auto redraw = [&] { say("\r\x1b[2K" + prompt + (echo ? text : std::string())); };
    redraw();
    for (;;) {
      const KeyPress k = read_key();
      if (k.key == Key::Interrupt) return tl::unexpected(interrupted());
      if (k.key == Key::Enter) {
        if (text.empty()) continue;  // an empty answer is no answer
        say("\n");
        return text;
      }
      if (k.key == Key::Backspace) drop_last_character(text);
      if (k.key == Key::Char) text += k.byte;
      redraw();
    }
  }
};

}  // namespace

std::unique_ptr<Prompter> terminal_prompter() {
  return std::make_unique<TerminalPrompter>();
}

}  // namespace qv::gateway::ops
