#pragma once
// The eight display colours an entity can carry, in the order they are offered.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct ColourSwatch {
  std::string hex;   // "#" and six lower-case hex digits
  std::string name;  // "Violet", "Cyan", …
  bool operator==(const ColourSwatch&) const = default;
};

// Violet, Cyan, Emerald, Pink, Amber, Yellow, Sky, Purple.
std::vector<ColourSwatch> entity_colour_palette();

// The hex of the swatch at (sum of the seed's bytes, wrapping at 32 bits) modulo 8: the same seed
// always gets the same colour.
std::string pick_entity_colour(std::string_view seed);

// Whether `colour` is a swatch's hex, ignoring ASCII case (no trimming).
bool is_palette_colour(std::string_view colour);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ColourSwatch);
