/*
 * Lists the JSON keys of the engine's attach request and status for the record codecs, which the
 * macros at the end define from these lists.
 */
#include "gateway/src/api/missions/mission_engine_api.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::api::AttachMissionEngineRequest> {
  using T = qv::gateway::api::AttachMissionEngineRequest;
  static constexpr std::string_view name = "AttachMissionEngineRequest";
  // With each key optional, `{}` decodes to the same request that attach uses for an empty body.
  static constexpr auto fields =
      std::make_tuple(optional("cwd", &T::cwd), optional("beatIntervalMinutes", &T::beatIntervalMinutes),
                      optional("maxBeats", &T::maxBeats), optional("budgetUsd", &T::budgetUsd));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::MissionEngineStatus> {
  using T = qv::gateway::api::MissionEngineStatus;
  static constexpr std::string_view name = "MissionEngineStatus";
  // Required keys are the members that have a plain value even without a task; the optional ones
  // are those that may hold none.
  static constexpr auto fields = std::make_tuple(
      required("missionId", &T::missionId), required("attached", &T::attached),
      optional("taskId", &T::taskId), optional("cwd", &T::cwd), optional("nextBeatAt", &T::nextBeatAt),
      optional("lastSummary", &T::lastSummary), optional("sessionId", &T::sessionId),
      required("beatCount", &T::beatCount), required("costUsd", &T::costUsd), required("paused", &T::paused),
      optional("waitingOnUsageUntil", &T::waitingOnUsageUntil));
};

QV_JSON_RECORD_CODEC(qv::gateway::api::AttachMissionEngineRequest)
QV_JSON_RECORD_CODEC(qv::gateway::api::MissionEngineStatus)
