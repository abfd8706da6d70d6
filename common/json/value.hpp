#pragma once
// The free-form JSON value of the records (metadata objects and the like): members keep insertion
// order, replacing a member's value keeps its place.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

namespace json {

// Removes `key` from the object `obj`; the last member moves into the removed member's place and every
// other member keeps its place. Does nothing when `obj` is not an object or lacks the key.
void erase_swap_last(Json& obj, std::string_view key);

// Sets `key` to `value`; an existing member keeps its place, a new one is appended.
void set_member(Json& obj, std::string_view key, Json value);

// Builds an object member by member in time linear in its size (the object type itself looks keys
// up one by one, which makes reading a large object quadratic). A repeated key keeps its first place
// and takes the last value, as set_member does.
class ObjectBuilder {
 public:
  void set(std::string key, Json value);
  bool empty() const { return members_.empty(); }
  // The object built; the builder is left empty.
  Json take();

 private:
  std::vector<std::pair<std::string, Json>> members_;
  // Built only once the object is large enough for a linear look-up to matter.
  std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
};

}  // namespace json
}  // namespace qv
