/*
 * Keeps a fixed table of swatches and answers from it: the whole list, a colour chosen by a seed,
 * and whether a colour belongs to it. The order of the table matters beyond display, because the
 * seed's remainder is an index into it: moving, adding or removing a row changes the colour that
 * seeds lead to.
 */
#include "gateway/src/entity/colour_palette.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "common/text.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ColourSwatch> {
  using T = qv::gateway::ColourSwatch;
  static constexpr std::string_view name = "ColourSwatch";
  static constexpr auto fields = std::make_tuple(required("hex", &T::hex), required("name", &T::name));
};

QV_JSON_RECORD_CODEC(qv::gateway::ColourSwatch)

namespace qv::gateway {
namespace {

// The hex values must stay in lower case, since is_palette_colour lowers only its input before
// comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPalette = {{{"#a78bfa", "Violet"},
                                                                                    {"#22d3ee", "Cyan"},
                                                                                    {"#34d399", "Emerald"},
                                                                                    {"#f472b6", "Pink"},
                                                                                    {"#fb923c", "Amber"},
                                                                                    {"#facc15", "Yellow"},
                                                                                    {"#60a5fa", "Sky"},
                                                                                    {"#c084fc", "Purple"}}};

}  // namespace

std::vector<ColourSwatch> entity_colour_palette() {
  std::vector<ColourSwatch> out;
  out.reserve(kPalette.size());
  for (const auto& [hex, name] : kPalette) out.push_back({std::string(hex), std::string(name)});
  return out;
}

std::string pick_entity_colour(std::string_view seed) {
  uint32_t sum = 0;
  // For "ab" the sum is 97 + 98 = 195, and 195 modulo 8 is 3, which is Pink. "ba" gives the same,
  // and an empty seed gives Violet.
  for (unsigned char c : seed) sum += c;
  return std::string(kPalette[sum % kPalette.size()].first);
}

bool is_palette_colour(std::string_view colour) {
  const std::string lower = ascii_lower(colour);
  for (const auto& swatch : kPalette) {
    if (swatch.first == lower) return true;
  }
  return false;
}

}  // namespace qv::gateway
