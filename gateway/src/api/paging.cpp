#include "gateway/src/api/paging.hpp"

namespace qv::gateway::api {

PageWindow page_window(uint64_t total, const PageQuery& query) {
  PageWindow w;
  w.limit = std::min(query.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
  w.offset = query.offset.value_or(0);
  w.begin = std::min(w.offset, total);
  // The sum saturates instead of wrapping, so a huge offset never looks like a small one.
  const uint64_t stop = w.offset > UINT64_MAX - w.limit ? UINT64_MAX : w.offset + w.limit;
  w.end = std::max(w.begin, std::min(stop, total));
  w.has_more = stop < total;
  return w;
}

}  // namespace qv::gateway::api
