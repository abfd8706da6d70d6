#pragma once
// What the coding-agent settings report about each agent program: whether it is there (CliStatus)
// and whether a one-line test prompt got an answer (CliVerification). Absent optionals are written
// as null, as the dashboard reads them.

#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct CliStatus {
  std::string kind;                    // the program kind, also its file name
  bool installed = false;              // the program was found
  std::optional<std::string> path;     // where it was found
  std::optional<std::string> version;  // its trimmed answer to --version, when it gave one
  bool credentials_likely = false;     // its sign-in files exist in the home folder
  std::optional<std::string> detail;   // why it is not usable

  bool operator==(const CliStatus&) const = default;
};

struct CliVerification {
  std::string kind;
  bool ok = false;                    // the test prompt was answered
  std::optional<std::string> output;  // the answer, shortened for display
  std::optional<std::string> detail;  // why it was not

  bool operator==(const CliVerification&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CliStatus);
QV_JSON_CODEC(qv::gateway::CliVerification);
