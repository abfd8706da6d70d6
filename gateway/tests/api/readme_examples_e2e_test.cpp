// The README's shell examples, run as written (in order, in one shell, so the tokens one example
// sets are there for the next) against the real binary in a fresh home: an example that stops
// working, or a sample answer that no longer matches, fails here instead of on a new user's screen.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "common/process.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace fs = std::filesystem;

// One command of an example, continuation lines joined, with the sample answer or refusal written
// under it ("# {…}" or "# text"), if any.
struct Example {
  std::string command;
  std::string expected;
  std::string block_start;  // the block's first line, to name a failure
};

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The examples of every ```sh block. A block that runs `make` starts or builds the gateway with
// settings of its own and is left to the person; `remote setup` changes this machine's Tailscale.
std::vector<Example> read_examples(const std::string& readme) {
  std::vector<Example> out;
  size_t at = 0;
  while ((at = readme.find("```sh\n", at)) != std::string::npos) {
    const size_t body = at + 6;
    const size_t end = readme.find("```", body);
    if (end == std::string::npos) break;
    const std::string block = readme.substr(body, end - body);
    at = end + 3;
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < block.size()) {
      size_t nl = block.find('\n', from);
      if (nl == std::string::npos) nl = block.size();
      lines.push_back(block.substr(from, nl - from));
      from = nl + 1;
    }
    bool runs_make = false;
    for (const auto& line : lines) runs_make = runs_make || starts_with(trim(line), "make ");
    if (runs_make) continue;
    std::vector<Example> mine;
    std::string pending;
    for (const auto& raw : lines) {
      const std::string line = trim(raw);
      if (pending.empty() && starts_with(line, "#")) {
        if (!mine.empty() && mine.back().expected.empty()) mine.back().expected = trim(line.substr(1));
        continue;
      }
      if (line.empty()) continue;
      pending += raw;
      if (!pending.empty() && pending.back() == '\\') {
        pending += '\n';
        continue;
      }
      mine.push_back(Example{pending, "", lines.front()});
      pending.clear();
    }
    for (auto& e : mine) {
      if (e.command.find("remote setup") == std::string::npos) out.push_back(std::move(e));
    }
  }
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A sample answer names its fields; elided parts ("…") stand for values that differ per run.
Json sample_fields(std::string sample) {
  replace_all(sample, ", …", "");
  replace_all(sample, "…", "");
  return Json::parse(sample, nullptr, false);
}

TEST(ReadmeExamples, EveryShellExampleRunsAsWritten) {
  const std::string readme = qv::test::read_text_file(qv::test::source_path("README.md"));
  const std::vector<Example> examples = read_examples(readme);
  // The examples a new user needs first must be among those run, or this test checks too little.
  std::string all;
  for (const auto& e : examples) all += e.command + "\n";
  for (const char* needed : {"/health", "/api/auth/claim", "/api/auth/login", "/api/tasks",
                             "/api/auth/register", "quorvessan-dictate", "scripts/backup.sh"}) {
    EXPECT_NE(all.find(needed), std::string::npos) << "no README example runs " << needed;
  }

  AuthGateway gw;
  const fs::path home = gw.process().home();
  const fs::path world = fs::absolute(world_binary());
  const fs::path build = world.parent_path().parent_path();
  const fs::path repository = qv::test::source_path("scripts").parent_path();
  qv::test::TempDir answers;
  const std::string here = "127.0.0.1:" + std::to_string(gw.process().port());

  std::string script = "set -u\ncd \"$HOME\"\n";
  for (size_t i = 0; i < examples.size(); ++i) {
    std::string command = examples[i].command;
    for (const char* written : {"localhost:18800", "127.0.0.1:18800"}) replace_all(command, written, here);
    // The README runs the companions from the repository's build folder, and its scripts from the
    // repository itself.
    if (starts_with(trim(command), "build/")) command = build.string() + "/" + trim(command).substr(6);
    if (starts_with(trim(command), "scripts/")) command = repository.string() + "/" + trim(command);
    replace_all(command, "| build/", "| " + build.string() + "/");
    const std::string answer = (answers.path() / std::to_string(i)).string();
    // Braces, not a subshell: a variable an example sets is there for the next one.
    script += "{ " + command + "\n} > '" + answer + "' 2>&1; echo $? > '" + answer + ".status'\n";
  }

  ProcessOptions run;
  run.program = "bash";
  run.args = {"-c", script};
  run.env = std::vector<std::string>{"PATH=" + world.parent_path().string() + ":/usr/bin:/bin",
                                     "HOME=" + home.string()};
  run.timeout = std::chrono::seconds(120);
  auto ran = run_process_blocking(std::move(run));
  ASSERT_TRUE(ran) << ran.error().joined();

  for (size_t i = 0; i < examples.size(); ++i) {
    const Example& e = examples[i];
    const fs::path answer = answers.path() / std::to_string(i);
    const std::string out = qv::test::read_text_file(answer);
    const std::string status = trim(qv::test::read_text_file(answer.string() + ".status"));
    SCOPED_TRACE("README example (block " + e.block_start + "):\n" + e.command + "\nanswered:\n" + out);
    EXPECT_EQ(status, "0") << "the example failed";
    const Json got = Json::parse(out, nullptr, false);
    if (got.is_object() && got.contains("error")) {
      EXPECT_FALSE(e.expected.empty()) << "refused, and the README does not say it is";
      if (!e.expected.empty()) {
        EXPECT_NE(out.find(e.expected), std::string::npos) << "another refusal than the README's";
      }
      continue;
    }
    if (e.expected.empty()) continue;
    if (starts_with(e.expected, "{")) {
      const Json sample = sample_fields(e.expected);
      ASSERT_TRUE(sample.is_object()) << "the README's sample answer is not JSON: " << e.expected;
      // A program's answer may be one JSON line of several; the first is the sample's.
      const Json first = got.is_object() ? got : Json::parse(out.substr(0, out.find('\n')), nullptr, false);
      ASSERT_TRUE(first.is_object()) << "not a JSON answer";
      for (const auto& [key, value] : sample.items()) {
        ASSERT_TRUE(first.contains(key)) << "the answer has no \"" << key << "\"";
        EXPECT_EQ(first[key].type(), value.type()) << "\"" << key << "\" is another kind of value";
      }
    } else {
      EXPECT_NE(out.find(e.expected), std::string::npos) << "the README says it answers: " << e.expected;
    }
  }
}

}  // namespace
}  // namespace qv::gateway::test
