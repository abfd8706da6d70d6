// The status line a coding agent ends its reply with, the beat instructions, the retry time after a
// spent usage window, and the numbers kept as text in beat metadata.

#include <gtest/gtest.h>

#include "gateway/src/missions/beat_prompt.hpp"

namespace qv::gateway {
namespace {

// The name becomes part of the test's name and must be unique in the list. An empty expected means
// that no status line was found, which differs from a Trailer with an empty value, where the
// marker stood alone.
struct TrailerCase {
  const char* name;
  std::string reply;
  std::optional<Trailer> expected;
};

class TrailerTest : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerTest, ReadsTheLastStatusLine) {
  EXPECT_EQ(parse_trailer_prefixed(GetParam().reply, "MISSION_STATUS"), GetParam().expected);
}

// The cases fix how a line splits. An em dash, a hyphen or a colon ends the value, which is
// lowered in case, and the rest is the note: "in-progress" gives "in" and "progress", and in
// "blocked: which db: pg or sqlite?" only the first colon splits. An en dash does not split. The
// marker must be in upper case but may have a space for its underscore. With bold text the closing
// asterisks follow the colon and so stay in the value.
INSTANTIATE_TEST_SUITE_P(
    Replies, TrailerTest,
    ::testing::Values(
        TrailerCase{"followed_by_text", "work\nMISSION_STATUS: complete \u2014 all done\nthanks!",
                    Trailer{"complete", "all done"}},
        TrailerCase{"lower_line_wins", "MISSION_STATUS: blocked - first\nMISSION_STATUS: continuing - second",
                    Trailer{"continuing", "second"}},
        TrailerCase{"lower_case_marker_is_none", "mission_status: complete", std::nullopt},
        TrailerCase{"no_line", "just prose\n", std::nullopt},
        TrailerCase{"alternate_marker", "MISSION STATUS: Complete", Trailer{"complete", std::nullopt}},
        TrailerCase{"heading", "## MISSION_STATUS: blocked \u2014 need a key",
                    Trailer{"blocked", "need a key"}},
        TrailerCase{"no_spaces", "MISSION_STATUS:continuing\u2014next step",
                    Trailer{"continuing", "next step"}},
        TrailerCase{"colon_in_sentence", "MISSION_STATUS: blocked: which db: pg or sqlite?",
                    Trailer{"blocked", "which db: pg or sqlite?"}},
        TrailerCase{"hyphen_splits_value", "MISSION_STATUS: in-progress", Trailer{"in", "progress"}},
        TrailerCase{"bold_stays_in_value", "- **MISSION_STATUS:** complete",
                    Trailer{"** complete", std::nullopt}},
        TrailerCase{"ends_at_dash", "MISSION_STATUS: complete \u2014", Trailer{"complete", std::nullopt}},
        TrailerCase{"marker_only", "MISSION_STATUS:", Trailer{"", std::nullopt}},
        TrailerCase{"crlf", "a\r\nMISSION_STATUS: complete \u2014 ok\r\n", Trailer{"complete", "ok"}},
        TrailerCase{"en_dash_is_no_separator", "MISSION_STATUS: done \u2013 fine",
                    Trailer{"done \u2013 fine", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Colons at the end of the given prefix are ignored, so "TASK_STATUS::" still finds a line with a
// single colon. A line with another marker counts as no status at all.
TEST(TrailerTest, PrefixColonsAndTaskMarker) {
  EXPECT_EQ(parse_trailer_prefixed("TASK_STATUS: done \u2014 built it", "TASK_STATUS::"),
            (Trailer{"done", "built it"}));
  EXPECT_EQ(parse_trailer_prefixed("MISSION_STATUS: done", "TASK_STATUS"), std::nullopt);
}

// Only recognised values end or block a mission. Anything else, such as "** complete" or the "in"
// left over from "in-progress", keeps it continuing, as does a reply without a status line.
TEST(TrailerTest, BeatStatusFromValue) {
  EXPECT_EQ(beat_status(Trailer{"completed", {}}), BeatStatus::Complete);
  EXPECT_EQ(beat_status(Trailer{"blocked", {}}), BeatStatus::Blocked);
  EXPECT_EQ(beat_status(Trailer{"** complete", {}}), BeatStatus::Continuing);
  EXPECT_EQ(beat_status(Trailer{"in", {}}), BeatStatus::Continuing);
  EXPECT_EQ(beat_status(std::nullopt), BeatStatus::Continuing);
}

// The whole text is compared, so any change of wording must be made here too. The title keeps its
// spaces while the goal and the last progress are trimmed, and an empty pinned note still prints
// its bullet.
TEST(BeatPromptTest, FullPrompt) {
  Mission m;
  m.title = " Ship v2 ";
  m.goal = "  Release the app ";
  m.summary = "Mobile first";
  const std::string prompt = build_beat_prompt(m, {"Use pnpm", ""}, std::string("  tests pass  "), 3, 25);
  EXPECT_EQ(prompt,
            "You are working an ongoing mission for the operator. This is beat #3.\n\n"
            "MISSION:  Ship v2 \n"
            "GOAL: Release the app\n"
            "CONTEXT: Mobile first\n"
            "\nPINNED NOTES (always true for this mission):\n- Use pnpm\n- \n"
            "\nWHERE YOU LEFT OFF: tests pass\n"
            "\nHOW TO WORK THIS BEAT:\n"
            "1. Start by checking the current state: `git status`, and read PROGRESS.md if it exists.\n"
            "2. Work for up to about 25 minutes on the next most valuable step.\n"
            "3. Stop at a safe point \u2014 never leave the tree broken or half-migrated.\n"
            "4. Update PROGRESS.md with what you did, what is left, and the next concrete step.\n"
            "\n"
            "The operator may have changed files between beats; trust the working tree over your memory.\n"
            "\n"
            "End your reply with exactly one line:\n"
            "MISSION_STATUS: continuing|blocked|complete \u2014 <one sentence>\n"
            "Use `blocked` only if you need a decision from the operator. Use `complete` only if the goal is "
            "fully met.\n");
}

// Text of spaces alone counts as absent, so the summary and the progress drop their blocks just as
// the unset goal does.
TEST(BeatPromptTest, OptionalBlocksLeftOut) {
  Mission m;
  m.title = "T";
  m.summary = "   ";
  const std::string prompt = build_beat_prompt(m, {}, std::string("   "), 1, 25);
  EXPECT_EQ(prompt.find("GOAL:"), std::string::npos);
  EXPECT_EQ(prompt.find("CONTEXT:"), std::string::npos);
  EXPECT_EQ(prompt.find("PINNED NOTES"), std::string::npos);
  EXPECT_EQ(prompt.find("WHERE YOU LEFT OFF"), std::string::npos);
  // The instructions follow the title after one empty line, so the blocks left out leave no gaps
  // behind.
  EXPECT_NE(prompt.find("MISSION: T\n\nHOW TO WORK THIS BEAT:"), std::string::npos);
}

TEST(RateLimitTest, NextBeat) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp now = *parse_rfc3339("2026-01-01T00:00:00Z");
  const int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The next beat comes one minute after the window resets, but no sooner than five minutes from
  // now. A reset at +600 seconds is 00:10 and gives 00:11; one at +120 seconds would give 00:03
  // and is raised to 00:05. A past or missing reset time gives 00:05 as well.
  EXPECT_EQ(next_beat_after_rate_limit(now, epoch + 600), "2026-01-01T00:11:00+00:00");
  EXPECT_EQ(next_beat_after_rate_limit(now, epoch + 120), "2026-01-01T00:05:00+00:00");
  EXPECT_EQ(next_beat_after_rate_limit(now, epoch - 3600), "2026-01-01T00:05:00+00:00");
  EXPECT_EQ(next_beat_after_rate_limit(now, std::nullopt), "2026-01-01T00:05:00+00:00");
  // Adding a minute to the largest 64-bit value would overflow, so the extremes must end at the
  // five-minute wait too.
  EXPECT_EQ(next_beat_after_rate_limit(now, std::numeric_limits<int64_t>::max()),
            "2026-01-01T00:05:00+00:00");
  EXPECT_EQ(next_beat_after_rate_limit(now, std::numeric_limits<int64_t>::min()),
            "2026-01-01T00:05:00+00:00");
}

TEST(MetaNumbersTest, OnlyStringsInStandardSyntax) {
  Task t;
  t.metadata = Json{{"a", "0042"},
                    {"b", "+7"},
                    {"c", "+"},
                    {"d", " 1"},
                    {"e", "1.5"},
                    {"f", ""},
                    {"g", 5},
                    {"h", "9223372036854775808"},
                    {"i", "-9223372036854775808"},
                    {"j", "+-5"},
                    {"f1", "0.25"},
                    {"f2", "abc"},
                    {"f3", "inf"},
                    {"f4", "-1e3"},
                    {"f5", 0.5}};
  // The whole string must be a number: leading zeros and a single plus pass, while a space, a
  // fraction or a second sign gives the default. "h" is one above the largest 64-bit value and is
  // refused; "i" is exactly the smallest and is kept. "g" is a JSON number, not a string, so it
  // gives the default too.
  const std::vector<std::pair<const char*, int64_t>> ints = {
      {"a", 42}, {"b", 7},       {"c", -1},
      {"d", -1}, {"e", -1},      {"f", -1},
      {"g", -1}, {"h", -1},      {"i", std::numeric_limits<int64_t>::min()},
      {"j", -1}, {"missing", -1}};
  for (const auto& [key, want] : ints) EXPECT_EQ(meta_i64(t, key, -1), want) << key;
  // Exponents are accepted, so "-1e3" is -1000, but "inf" reads as 0, as do plain words, JSON
  // numbers and missing keys.
  const std::vector<std::pair<const char*, double>> floats = {
      {"f1", 0.25}, {"f2", 0.0}, {"f3", 0.0}, {"f4", -1000.0}, {"f5", 0.0}, {"missing", 0.0}, {"b", 7.0}};
  for (const auto& [key, want] : floats) EXPECT_DOUBLE_EQ(meta_f64(t, key), want) << key;
  Task no_meta;
  // A task with no metadata behaves like one whose key is missing; 9 shows that the caller's
  // default comes back.
  EXPECT_EQ(meta_i64(no_meta, "a", 9), 9);
}

}  // namespace
}  // namespace qv::gateway
