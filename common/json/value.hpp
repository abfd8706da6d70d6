#pragma once
// The free-form JSON value of the records (metadata objects and the like): members keep insertion
// order, replacing a member's value keeps its place.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

namespace json {

// Removes `key` from the object `obj`; the last member moves into the removed member's place and every
// other member keeps its place. Does nothing when `obj` is not an object or lacks the key.
void erase_swap_last(Json& obj, std::string_view key);

// Sets `key` to `value`; an existing member keeps its place, a new one is appended.
void set_member(Json& obj, std::string_view key, Json value);

}  // namespace json
}  // namespace qv
