#pragma once
// How completely an entity is set up: a score, its grade, the next question to ask and the missing
// set-up items. The score itself is computed by the callers that know what they weigh; the grade,
// the order of the missing items and the question follow from it here, so every producer agrees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct EntityReadiness {
  uint8_t percent = 0;
  std::string label;
  std::optional<std::string> next_question;
  std::vector<std::string> missing_fields;

  bool operator==(const EntityReadiness&) const = default;
};

// The set-up items readiness can miss, in the order they are always listed and asked.
enum class ReadinessItem : uint8_t { WhatItIs, PrimaryGoal, Stage, SuccessCriteria, Asset, DirectorContext };

// Who asks: the two producers word the asset question differently.
enum class ReadinessAsker : uint8_t { EntityEndpoints, CreationInterview };

// "name only" (0-14), "basic setup" (15-39), "partially configured" (40-69), "execution ready"
// (70-89), "well configured" (90 and above).
std::string_view readiness_label(unsigned percent);

// The key written into `missingFields`: "what_it_is", "primary_goal", "stage", "success_criteria",
// "asset", "director_context".
std::string_view readiness_item_key(ReadinessItem item);

// The question put to the user when `item` is the first missing one.
std::string_view readiness_question(ReadinessItem item, ReadinessAsker asker);

// The readiness record for a score and a set of missing items (in any order, repeats ignored): the
// label of the score, the items in their fixed order, and the question of the first one (none when
// nothing is missing).
EntityReadiness make_readiness(uint8_t percent, std::vector<ReadinessItem> missing, ReadinessAsker asker);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityReadiness);
