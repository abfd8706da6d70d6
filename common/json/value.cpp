#include "common/json/value.hpp"

namespace qv::json {

void erase_swap_last(Json& obj, std::string_view key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end()) return;
  const size_t n = obj.size();
  size_t pos = static_cast<size_t>(std::distance(obj.begin(), it));
  if (pos + 1 == n) {
    obj.erase(it);
    return;
  }
  // The underlying map cannot reassign a key in place, so rebuild with the last member moved up.
  Json rebuilt = Json::object();
  auto last = std::prev(obj.end());
  size_t i = 0;
  for (auto cur = obj.begin(); cur != last; ++cur, ++i) {
    if (i == pos) {
      rebuilt.emplace(last.key(), std::move(last.value()));
    } else {
      rebuilt.emplace(cur.key(), std::move(cur.value()));
    }
  }
  obj = std::move(rebuilt);
}

void set_member(Json& obj, std::string_view key, Json value) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    *it = std::move(value);
  } else {
    obj.emplace(std::string(key), std::move(value));
  }
}

}  // namespace qv::json
