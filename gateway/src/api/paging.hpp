#pragma once
// The page object of the paged lists: `items`, `total`, `limit`, `offset`, `hasMore`, in this order.
// `limit` is 50 when absent and cut to 200 (0 stays 0); `offset` is 0 when absent and echoed even
// past the end; `hasMore` is true exactly when offset + limit (never wrapping) is below `total`.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway::api {

inline constexpr uint64_t kDefaultPageLimit = 50;
inline constexpr uint64_t kMaxPageLimit = 200;

// The paging members of a list's query record; a list's own query record may hold the same two
// members beside its filters and build a PageQuery from them.
struct PageQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

// The items of `list` at `positions`, in that order: a page written straight from the list it was
// selected from, with no copy of its items. Written while the list's read lock is held.
template <class T>
struct ItemsAt {
  const std::vector<T>* list = nullptr;
  std::vector<uint32_t> positions;
};

// `Items` is `ItemsAt<T>` for a page written under its list's lock.
template <class T, class Items = std::vector<T>>
struct PaginatedResponse {
  Items items;
  uint64_t total = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  bool hasMore = false;
};

// Which slice of a list of `total` items a query selects.
struct PageWindow {
  uint64_t limit = 0;   // effective
  uint64_t offset = 0;  // as given
  uint64_t begin = 0;   // first index served
  uint64_t end = 0;     // one past the last index served
  bool has_more = false;
};
PageWindow page_window(uint64_t total, const PageQuery& query);

// `page` in its JSON form, with room made for `items` items of about `item_bytes` each first, so
// that the text is seldom copied as it grows. The room stays under 60 KiB: the allocator maps
// blocks of 128 KiB and more from the system and gives them back on free (its threshold is fixed,
// common/allocator.cpp), which costs a page fault per 4 KiB written; a page that outgrows it doubles
// to just under that.
template <class P>
std::string page_json(const P& page, size_t items, size_t item_bytes) {
  constexpr size_t kMostRoom = 60 * 1024;
  std::string out;
  out.reserve(std::min(items * item_bytes + 128, kMostRoom));
  json::JsonWriter w(out);
  json::write(w, page);
  return out;
}

// The page of `items` (already filtered and ordered) that `query` selects.
template <class T>
PaginatedResponse<T> paginate(std::vector<T> items, const PageQuery& query) {
  const PageWindow w = page_window(items.size(), query);
  PaginatedResponse<T> page;
  page.total = items.size();
  page.limit = w.limit;
  page.offset = w.offset;
  page.hasMore = w.has_more;
  page.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(w.begin)),
                    std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(w.end)));
  return page;
}

}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::PageQuery> {
  using T = qv::gateway::api::PageQuery;
  static constexpr std::string_view name = "PageQuery";
  static constexpr auto fields =
      std::make_tuple(optional("limit", &T::limit), optional("offset", &T::offset));
};

template <class T>
struct qv::json::Codec<qv::gateway::api::ItemsAt<T>> {
  static void write(JsonWriter& w, const qv::gateway::api::ItemsAt<T>& v) {
    w.begin_array();
    for (uint32_t i : v.positions) Codec<T>::write(w, (*v.list)[i]);
    w.end_array();
  }
};

template <class I, class Items>
struct qv::json::RecordFields<qv::gateway::api::PaginatedResponse<I, Items>> {
  using T = qv::gateway::api::PaginatedResponse<I, Items>;
  static constexpr std::string_view name = "PaginatedResponse";
  static constexpr auto fields = std::make_tuple(required("items", &T::items), required("total", &T::total),
                                                 required("limit", &T::limit), required("offset", &T::offset),
                                                 required("hasMore", &T::hasMore));
};
