// The JSON reader and the record codec: free-form values and a few records of the world, each read
// from the same input. Whatever reads must write and read back to an equal value, compact and pretty:
// the world is saved and loaded through exactly this path, so a value that does not survive it is
// data lost on the next restart.

#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/task.hpp"

namespace {

using qv::fuzz::require;
using qv::gateway::ControlStateSnapshot;

template <class T>
struct RecordText {
  static std::optional<T> read(std::string_view text) {
    auto v = qv::json::decode<T>(text);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  static std::string write(const T& v, bool pretty) {
    return pretty ? qv::json::to_json_pretty(v) : qv::json::to_json(v);
  }
};

// The world snapshot is read and written here and nowhere else in fuzz/, so that it follows the
// snapshot's own functions in one edit once it has them.
template <>
struct RecordText<ControlStateSnapshot> {
  static std::optional<ControlStateSnapshot> read(std::string_view text) {
    auto v = qv::json::from_json<ControlStateSnapshot>(text);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  static std::string write(const ControlStateSnapshot& v, bool pretty) {
    return pretty ? qv::json::to_json_pretty(v) : qv::json::to_json(v);
  }
};

template <class T>
void round_trip(std::string_view input, std::string_view type) {
  using Text = RecordText<T>;
  auto first = Text::read(input);
  if (!first) return;
  for (bool pretty : {false, true}) {
    const std::string text = Text::write(*first, pretty);
    auto again = Text::read(text);
    const std::string where = std::string(type) + ": " + text;
    require(again.has_value(), "a written value does not read back", where);
    require(*again == *first, "a value changes on its way through JSON", where);
    // Writing what was read back gives the same text: the written form is canonical.
    require(Text::write(*again, pretty) == text, "the written form is not stable", where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  round_trip<qv::Json>(input, "Json");
  round_trip<qv::gateway::Task>(input, "Task");
  round_trip<qv::gateway::Entity>(input, "Entity");
  round_trip<qv::gateway::Mission>(input, "Mission");
  round_trip<ControlStateSnapshot>(input, "ControlStateSnapshot");
  return 0;
}
