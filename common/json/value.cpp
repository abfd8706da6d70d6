/*
 * Changes objects that keep insertion order and builds new ones. ObjectBuilder gathers members in
 * its own vector, finds repeated keys by scan and later by hash index, and take() moves everything
 * straight into the object's underlying vector. That step skips the key look-up, which is sound
 * because set() has kept the keys distinct.
 */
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
  // The underlying map cannot reassign a key in place, so rebuild with the last member moved up. The
  // keys are already distinct: append to the underlying vector without a look-up per member.
  Json rebuilt = Json::object();
  auto& out = static_cast<Json::object_t::Container&>(rebuilt.get_ref<Json::object_t&>());
  out.reserve(n - 1);
  auto last = std::prev(obj.end());
  size_t i = 0;
  for (auto cur = obj.begin(); cur != last; ++cur, ++i) {
    if (i == pos) {
      // Removing b from {a, b, c, d} has pos 1 and gives {a, d, c}; the loop stops before last, so
      // d is not added twice.
      out.emplace_back(last.key(), std::move(last.value()));
    } else {
      out.emplace_back(cur.key(), std::move(cur.value()));
    }
  }
  obj = std::move(rebuilt);
}

namespace {
constexpr size_t kIndexFrom = 16;
}  // namespace

void ObjectBuilder::set(std::string key, Json value) {
  // Built before the look-up, so the index covers the members already held.
  if (!index_ && members_.size() >= kIndexFrom) {
    index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
    index_->reserve(members_.size() * 2);
    for (size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].first, i);
  }
  if (index_) {
    // Copies the key, still needed by the append below, and records the slot that append will
    // fill.
    auto [it, inserted] = index_->try_emplace(key, members_.size());
    if (!inserted) {
      members_[it->second].second = std::move(value);
      return;
    }
  } else {
    for (auto& member : members_) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
}

Json ObjectBuilder::take() {
  Json out = Json::object();
  auto& raw = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  raw.reserve(members_.size());
  for (auto& [key, value] : members_) raw.emplace_back(std::move(key), std::move(value));
  members_.clear();
  // A kept index would point into the emptied vector on the next set().
  index_.reset();
  return out;
}

// A null obj becomes an object when the member is added; any other non-object makes emplace throw.
void set_member(Json& obj, std::string_view key, Json value) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    *it = std::move(value);
  } else {
    obj.emplace(std::string(key), std::move(value));
  }
}

}  // namespace qv::json
