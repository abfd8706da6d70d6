// A 2xx answer means the change is on disk: for every mutating route the router serves, the real
// binary makes one valid change, is killed with SIGKILL the moment the 2xx arrives, starts again on
// the same home, and must still show the change. The routes come from the router itself, so a route
// added without a row in the table fails here by name, as does a row whose route is gone.
//
// QV_CRASH_PROVE_CHECKS=1 also runs each row's check on the home as it was before the change, where
// it must fail: a check that passes there could not tell a lost change from a kept one. Rows whose
// change lands outside the home (a bucket) pass there by nature.

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/durability/crash_run.hpp"

namespace qv::gateway::crash {
namespace {

bool mutates(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Every mutating route of the gateway's router, as "METHOD /pattern", in registration order.
const std::vector<std::string>& mutating_routes() {
  static const std::vector<std::string> routes = [] {
    RateLimitSettings limits;
    limits.loopback_bind = true;
    const Router router =
        build_router(ServerState::initial("sqlite"),
                     AuthServices{{"census-token", false}, nullptr, nullptr, nullptr}, limits);
    std::vector<std::string> out;
    for (const auto& r : router.routes()) {
      if (mutates(r.method)) out.push_back(r.method + " " + r.pattern);
    }
    return out;
  }();
  return routes;
}

const CrashCase* row_for(const std::string& route) {
  for (const auto& row : all_cases()) {
    if (row.route == route) return &row;
  }
  return nullptr;
}

TEST(CrashTable, EveryRowNamesAMutatingRouteOnce) {
  const std::set<std::string> served(mutating_routes().begin(), mutating_routes().end());
  ASSERT_FALSE(served.empty());
  std::map<std::string, int> seen;
  for (const auto& row : all_cases()) {
    EXPECT_TRUE(served.contains(row.route))
        << "the crash table has a row for " << row.route
        << ", which the router no longer serves: remove or rename the row";
    EXPECT_EQ(++seen[row.route], 1) << "the crash table has two rows for " << row.route;
    if (row.effect == Effect::Durable) {
      EXPECT_TRUE(row.change && row.check) << row.route << ": a durable row needs a change and a check";
    } else {
      EXPECT_FALSE(row.reason.empty()) << row.route << ": a row that is not checked says why";
    }
  }
}

bool answered_2xx(int status) {
  return status >= 200 && status < 300;
}

// A check reads JSON that a lost change leaves out: a read that throws is one more sign of the loss.
void run_check(const CrashCase& row, CrashRun& run) {
  try {
    row.check(run);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the check could not read what it looks for: " << e.what();
  }
}

class CrashAfterAnswer : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashAfterAnswer, ChangeSurvivesKill9) {
  const std::string& route = GetParam();
  const CrashCase* row = row_for(route);
  ASSERT_NE(row, nullptr)
      << "no crash-test row for " << route
      << ": add one to the table in gateway/tests/durability/ (how to make a change on it and "
         "how to see it after a restart, or why its 2xx changes nothing durable)";
  if (row->effect == Effect::Skipped) GTEST_SKIP() << row->reason;
  if (row->effect == Effect::NothingDurable) {
    RecordProperty("nothing_durable", row->reason);
    return;
  }

  CrashRun run;
  if (row->prepare) row->prepare(run);
  if (HasFailure() || IsSkipped()) return;
  run.start();
  if (row->setup) {
    SCOPED_TRACE("setup");
    row->setup(run);
    ASSERT_FALSE(HasFailure()) << route << ": the setup failed, so the change was not tried";
  }
  const bool prove = row->settle && std::getenv("QV_CRASH_PROVE_CHECKS") != nullptr;
  if (row->settle) {
    run.stop_gracefully();
    if (prove) run.keep_home_copy();
    run.start();
  }

  const HttpReply reply = row->change(run);
  run.kill_hard();  // the moment the answer is in: nothing may be written after it
  ASSERT_TRUE(answered_2xx(reply.status))
      << route << ": could not get a 2xx for the change, it answered " << reply.status << ": " << reply.body;
  try {
    run.set_answer(reply.body.empty() ? Json() : Json::parse(reply.body));
  } catch (const std::exception&) {
    run.set_answer(Json());
  }

  run.start();
  SCOPED_TRACE(route + " answered " + std::to_string(reply.status) + " " + reply.body.substr(0, 600) +
               ", then kill -9 and a restart");
  run_check(*row, run);

  if (!prove || HasFailure()) return;
  run.kill_hard();
  run.restore_home_copy();
  run.start();
  ::testing::TestPartResultArray seen;
  {
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &seen);
    run_check(*row, run);
  }
  EXPECT_GT(seen.size(), 0) << route << ": the check passes on the home as it was before the change too";
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Routes, CrashAfterAnswer, ::testing::ValuesIn(mutating_routes()), test_name);

}  // namespace
}  // namespace qv::gateway::crash
