// The gateway keeps itself out of core dumps unless the setting asks for them. Each case runs in a
// child process, since the flag cannot be turned back on from inside without the setting.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "gateway/src/startup/core_dumps.hpp"

namespace qv::gateway {
namespace {

// Whether a fresh child may be dumped after applying the rule for `setting`.
bool dumpable_after(std::optional<std::string_view> setting) {
  const pid_t child = ::fork();
  if (child == 0) _exit(keep_out_of_core_dumps(setting) ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(CoreDumps, OnlyTheExactSettingKeepsTheGatewayDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the test program itself must start dumpable";
  EXPECT_FALSE(dumpable_after(std::nullopt));
  EXPECT_FALSE(dumpable_after(""));
  EXPECT_FALSE(dumpable_after("yes"));
  EXPECT_FALSE(dumpable_after("0"));
  EXPECT_TRUE(dumpable_after("1"));
}

}  // namespace
}  // namespace qv::gateway
