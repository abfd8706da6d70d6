/*
 * Clears this process's dumpable flag and then asks the kernel for it, so a failed change shows in
 * the answer.
 */
#include "gateway/src/startup/core_dumps.hpp"

#include <sys/prctl.h>

#include <cstdlib>

namespace qv::gateway {

bool keep_out_of_core_dumps(std::optional<std::string_view> setting) {
  // An unset variable is not equal to "1" either, so it clears the flag.
  if (setting != "1") (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

bool keep_out_of_core_dumps_from_env() {
  const char* value = std::getenv("QUORVESSAN_WORLD_CORE_DUMPS");
  return keep_out_of_core_dumps(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace qv::gateway
