/*
 * Deletes one stored file through a pool or inline, and ends a failed removal in a log line, so
 * the awaiting caller gets no result to check.
 */
#include "gateway/src/world/unkept_upload.hpp"

#include <system_error>

#include <spdlog/logger.h>

#include "common/result.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

boost::asio::awaitable<void> remove_unkept_upload(boost::asio::thread_pool* pool,
                                                  std::filesystem::path path) {
  auto remove = [path]() -> Status {
    std::error_code ec;
    // A missing file leaves `ec` clear and only makes the call answer false, which is ignored
    // here.
    std::filesystem::remove(path, ec);
    if (ec) return fail("remove {}: {}", path.string(), ec.message());
    return {};
  };
  Status removed = co_await run_blocking_or_inline(pool, std::move(remove));
  if (!removed) {
    state_log()->warn("the file of an upload that was not kept could not be removed error={}",
                      removed.error().joined());
  }
}

}  // namespace qv::gateway
