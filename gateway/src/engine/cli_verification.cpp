#include "gateway/src/engine/agent_cli_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CliVerification> {
  using T = qv::gateway::CliVerification;
  static constexpr std::string_view name = "CliVerification";
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), required("ok", &T::ok), nullable("output", &T::output),
                      nullable("detail", &T::detail));
};

QV_JSON_RECORD_CODEC(qv::gateway::CliVerification)
