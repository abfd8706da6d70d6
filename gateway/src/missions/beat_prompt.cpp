/*
 * Covers both directions of the exchange with the coding agent: one function writes a prompt that
 * asks for a closing status line, another finds that line in a reply, and a third maps its value
 * to a beat status. The prompt's wording, the marker and the status words therefore have to change
 * together. The other functions work out the next try after a rate limit and read numbers stored
 * as text in task metadata. No state is kept between calls, and unreadable input ends in a default
 * or an absent value.
 */
#include "gateway/src/missions/beat_prompt.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {

namespace {

constexpr std::string_view kEmDash = "\u2014";

// The view borrows from the task's own JSON string, so it must not outlive the task or a change to
// its metadata.
std::optional<std::string_view> meta_string(const Task& task, std::string_view key) {
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find(key);
  if (it == task.metadata->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Markdown around a status line: bullets, headings and bold marks.
bool is_decoration(char c) {
  return c == ' ' || c == '#' || c == '*' || c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string build_beat_prompt(const Mission& mission, const std::vector<std::string>& pinned_notes,
                              const std::optional<std::string>& last_summary, uint64_t beat,
                              uint32_t work_minutes) {
  std::string out =
      fmt::format("You are working an ongoing mission for the operator. This is beat #{}.\n\n", beat);
  out += fmt::format("MISSION: {}\n", mission.title);
  if (auto goal = trim_unicode(mission.goal); !goal.empty()) out += fmt::format("GOAL: {}\n", goal);
  if (auto context = trim_unicode(mission.summary); !context.empty())
    out += fmt::format("CONTEXT: {}\n", context);
  if (!pinned_notes.empty()) {
    out += "\nPINNED NOTES (always true for this mission):\n";
    for (const auto& note : pinned_notes) out += fmt::format("- {}\n", note);
  }
  if (last_summary) {
    if (auto where = trim_unicode(*last_summary); !where.empty())
      out += fmt::format("\nWHERE YOU LEFT OFF: {}\n", where);
  }
  out += "\nHOW TO WORK THIS BEAT:\n";
  out += "1. Start by checking the current state: `git status`, and read PROGRESS.md if it exists.\n";
  out += fmt::format("2. Work for up to about {} minutes on the next most valuable step.\n", work_minutes);
  out += fmt::format("3. Stop at a safe point {} never leave the tree broken or half-migrated.\n", kEmDash);
  out += "4. Update PROGRESS.md with what you did, what is left, and the next concrete step.\n";
  out += "\n";
  out += "The operator may have changed files between beats; trust the working tree over your memory.\n";
  out += "\n";
  out += "End your reply with exactly one line:\n";
  // The answer is read back by parse_trailer_prefixed and beat_status. Should an agent copy this
  // template unfilled, the value is "continuing|blocked|complete", which begins with neither
  // "complete" nor "block" and so counts as continuing.
  out += fmt::format("MISSION_STATUS: continuing|blocked|complete {} <one sentence>\n", kEmDash);
  out +=
      "Use `blocked` only if you need a decision from the operator. Use `complete` only if the goal is fully "
      "met.\n";
  return out;
}

std::optional<Trailer> parse_trailer_prefixed(std::string_view reply, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == ':') prefix.remove_suffix(1);
  const std::string marker = std::string(prefix) + ":";
  std::string alternate = marker;
  for (auto& c : alternate)
    if (c == '_') c = ' ';

  std::optional<std::string_view> rest;
  size_t end = reply.size();
  // Walks the lines from the end of the reply, so the last status line wins over an earlier one.
  // end is one past the current line, and the search for the newline before it starts at end - 1;
  // end == 0 is handled apart because the subtraction would wrap round.
  while (!rest) {
    const size_t nl = end == 0 ? std::string_view::npos : reply.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = reply.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    while (!line.empty() && is_decoration(line.front())) line.remove_prefix(1);
    if (line.starts_with(marker))
      rest = line.substr(marker.size());
    else if (line.starts_with(alternate))
      rest = line.substr(alternate.size());
    if (rest || nl == std::string_view::npos) break;
    end = nl;
  }
  if (!rest) return std::nullopt;

  const std::string_view text = trim_unicode(*rest);
  size_t cut = std::string_view::npos;
  size_t cut_len = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' || text[i] == ':') {
      cut = i;
      cut_len = 1;
      break;
    }
    if (text.substr(i).starts_with(kEmDash)) {
      cut = i;
      cut_len = kEmDash.size();
      break;
    }
  }
  Trailer trailer;
  if (cut == std::string_view::npos) {
    trailer.value = ascii_lower(text);
  } else {
    trailer.value = ascii_lower(trim_unicode(text.substr(0, cut)));
    if (auto sentence = trim_unicode(text.substr(cut + cut_len)); !sentence.empty())
      trailer.sentence = std::string(sentence);
  }
  return trailer;
}

// Matching by prefix lets "completed" and "blocked**" count, while "incomplete" stays continuing.
BeatStatus beat_status(const std::optional<Trailer>& trailer) {
  if (!trailer) return BeatStatus::Continuing;
  if (trailer->value.starts_with("complete")) return BeatStatus::Complete;
  if (trailer->value.starts_with("block")) return BeatStatus::Blocked;
  return BeatStatus::Continuing;
}

std::string next_beat_after_rate_limit(Timestamp now, std::optional<int64_t> reset_epoch_secs) {
  const Timestamp floor = now + std::chrono::seconds(300);
  // A reset the timestamps cannot hold is unusable.
  std::optional<Timestamp> candidate;
  if (reset_epoch_secs) candidate = add_checked(Timestamp{}, std::chrono::seconds(*reset_epoch_secs));
  // With now at 1000 s the floor is 1300: a reset at 1100 gives 1160 and loses to the floor, a
  // reset at 1500 gives 1560 and wins.
  if (candidate) candidate = add_checked(*candidate, std::chrono::seconds(60));
  if (candidate && *candidate > floor) return format_rfc3339(*candidate);
  return format_rfc3339(floor);
}

double meta_f64(const Task& task, std::string_view key) {
  auto text = meta_string(task, key);
  if (!text) return 0.0;
  std::string_view s = *text;
  // from_chars takes no leading '+' and does take "inf" and "nan", which are no decimal numbers.
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // A digit, or a dot with a digit after it, must follow the optional sign: ".5" and "-2e3" pass,
  // while ".", "inf" and "+-5" give 0.0. Getting past this test also proves s non-empty for the
  // front() below.
  if (body.empty() ||
      !(is_digit(body.front()) || (body.front() == '.' && body.size() > 1 && is_digit(body[1]))))
    return 0.0;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return value;
}

int64_t meta_i64(const Task& task, std::string_view key, int64_t fallback) {
  auto text = meta_string(task, key);
  if (!text) return fallback;
  std::string_view s = *text;
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  // Also rejects a second sign, which from_chars would accept once a leading '+' is gone: "+-5"
  // gives the fallback, not -5.
  for (char c : s)
    if (!is_digit(c)) return fallback;
  // Read with the sign in place so that the most negative value is in range.
  const std::string digits = negative ? "-" + std::string(s) : std::string(s);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

}  // namespace qv::gateway
