#include "common/json/record.hpp"

namespace qv::json {

std::string to_text(const Json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

Json parse_text(std::string_view text) {
  JsonReader r(text);
  Json out;
  // Our own writer's output is always well-formed; anything else yields null rather than throwing.
  if (!r.read_value(out)) return Json();
  return out;
}

}  // namespace qv::json
