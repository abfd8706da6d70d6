/*
 * Derives everything in a readiness record except the score. make_readiness puts the missing items
 * in their fixed order, then takes the label from the score, the keys from the items and the
 * question from the first item left.
 */
#include "gateway/src/state/entity_readiness.hpp"

#include <algorithm>

namespace qv::gateway {

// The tests run upwards and the first match wins, so their order matters: 39 fails the first and
// gives "basic setup", 40 gives "partially configured". A value above 100 still gets the last
// label.
std::string_view readiness_label(unsigned percent) {
  if (percent < 15) return "name only";
  if (percent < 40) return "basic setup";
  if (percent < 70) return "partially configured";
  if (percent < 90) return "execution ready";
  return "well configured";
}

std::string_view readiness_item_key(ReadinessItem item) {
  switch (item) {
    case ReadinessItem::WhatItIs:
      return "what_it_is";
    case ReadinessItem::PrimaryGoal:
      return "primary_goal";
    case ReadinessItem::Stage:
      return "stage";
    case ReadinessItem::SuccessCriteria:
      return "success_criteria";
    case ReadinessItem::Asset:
      return "asset";
    case ReadinessItem::DirectorContext:
      return "director_context";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Leaving out a
  // default label lets the compiler warn when a new item has no case.
  return "";
}

std::string_view readiness_question(ReadinessItem item, ReadinessAsker asker) {
  switch (item) {
    case ReadinessItem::WhatItIs:
      return "What is this entity about?";
    case ReadinessItem::PrimaryGoal:
      return "What is the main goal for this entity?";
    case ReadinessItem::Stage:
      return "What stage is this entity at right now?";
    case ReadinessItem::SuccessCriteria:
      return "What does success look like for this entity?";
    case ReadinessItem::Asset:
      return asker == ReadinessAsker::CreationInterview
                 ? "Does this entity have a domain, email, codebase, or working folder yet?"
                 : "Does this entity have a domain, email, or codebase yet?";
    case ReadinessItem::DirectorContext:
      return "If this entity involves product or code, what stack or tools does it use?";
  }
  return "";
}

EntityReadiness make_readiness(uint8_t percent, std::vector<ReadinessItem> missing, ReadinessAsker asker) {
  // Sorting compares the enumerators' values, so their declaration order is the order of listing
  // and asking. It must come before unique, which drops only neighbouring repeats: Asset, Stage,
  // Asset becomes Stage, Asset, and the question is then the one about the stage.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  EntityReadiness out;
  out.percent = percent;
  out.label = std::string(readiness_label(percent));
  for (auto item : missing) out.missing_fields.emplace_back(readiness_item_key(item));
  // front() on an empty vector is undefined, hence the test; with nothing missing, next_question
  // stays unset.
  if (!missing.empty()) out.next_question = std::string(readiness_question(missing.front(), asker));
  return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::EntityReadiness> {
  using T = qv::gateway::EntityReadiness;
  static constexpr std::string_view name = "EntityReadiness";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("percent", &T::percent), required("label", &T::label),
      optional("nextQuestion", &T::next_question), defaulted("missingFields", &T::missing_fields));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityReadiness)
