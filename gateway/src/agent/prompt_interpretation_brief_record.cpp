#include "gateway/src/agent/prompt_interpreter.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::interpreter::PromptInterpretationBrief> {
  using T = qv::gateway::interpreter::PromptInterpretationBrief;
  static constexpr std::string_view name = "PromptInterpretationBrief";
  static constexpr auto fields =
      std::make_tuple(defaulted("entity", &T::entity), defaulted("task_kind", &T::task_kind),
                      defaulted("goal", &T::goal), defaulted("constraints", &T::constraints),
                      defaulted("suggested_worker", &T::suggested_worker), defaulted("urgency", &T::urgency));
};

QV_JSON_RECORD_CODEC(qv::gateway::interpreter::PromptInterpretationBrief)
