#include "gateway/src/engine/agent_cli_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CliStatus> {
  using T = qv::gateway::CliStatus;
  static constexpr std::string_view name = "CliStatus";
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), required("installed", &T::installed),
                      nullable("path", &T::path), nullable("version", &T::version),
                      required("credentialsLikely", &T::credentials_likely), nullable("detail", &T::detail));
};

QV_JSON_RECORD_CODEC(qv::gateway::CliStatus)
