#pragma once
// Waits on facts. A test waits for the state it needs (a row, a log line, a file, a counter of a fake
// server), read again and again until it holds; the bound only ends a test whose fact never comes.
// So the bound is set for the slowest machine the tests run on, not for a quiet one: CI may give them
// two cores loaded by other work, with a sanitized build running beside them, where what takes a
// tenth of a second here takes ten.
//
//   ASSERT_TRUE(qv::test::eventually([&] { return server.requests().size() >= 2; })) << gw.output();

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qv::test {

// Whether this program runs under the address or the thread sanitizer. Asked at run time (their
// runtimes' entry points, weak here): the test code itself is compiled as in a plain build.
bool sanitized();

// How long a wait on a fact may last: `plain`, three times as long in a sanitized program (which runs
// two to ten times slower; ctest's limits are scaled alike). The default is half of a test's ctest
// limit, so a wait that fails still ends the test with its message rather than at the limit.
std::chrono::milliseconds patience(std::chrono::milliseconds plain = std::chrono::seconds(60));

// Tries `done` every `every` until it holds or `within` has passed: whether it held. A try begun
// before the deadline counts however long it takes, and the last one comes at the deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = patience(),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

// For a check that something does not happen where nothing the program shows marks the moment it
// would have happened by: watches `happened` for `plain` (three times as long under a sanitizer, as
// patience() scales), so that a slow machine still gives a fault the time to show; whether it came
// true. Where a later fact proves that moment passed (a log line of the next pass, a counter), wait
// for that instead.
bool happens_within(const std::function<bool()>& happened, std::chrono::milliseconds plain);

// Waits until the wall clock has passed `moment`: a due time the program under test gave, which a
// test needs behind it (a schedule overdue at the next start, say).
void wait_past(std::chrono::system_clock::time_point moment);

// Why this machine cannot now hold a check that needs a quick one (what only a quick machine shows,
// such as an answer inside a short bound): a sanitized program, or other work leaving this test's
// thread less than four fifths of a core over a tenth of a second. Nothing when it can. A test
// calls it just before that check and skips the check, saying why, when it cannot hold.
std::optional<std::string> not_quick();

}  // namespace qv::test
