#pragma once
// The "filesystem" tool: read, write, list and search files, each confined to one workspace folder
// and, when the tool has a base policy, to the capabilities and root folders that policy allows.
//
// Confinement holds against links: every path is resolved through its symbolic links before it is
// checked, and the checked location is then opened one component at a time without following any
// link, so a link swapped in after the check makes the call fail instead of leading elsewhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/capabilities.hpp"
#include "common/json/record.hpp"
#include "tools/tool.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::tools {

// What the tool's calls may do. Roots are kept as configured and canonicalised at each check; a
// relative root is taken relative to the process's working folder.
struct FileSystemPolicy {
  // "fs.read" serves read, list and search; "fs.write" serves write.
  std::vector<CapabilityId> allowed_capabilities;
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::vector<std::string> list_roots;
  std::vector<std::string> search_roots;
  // When set, an empty capability list, an empty root list or a path outside every root denies the
  // action; when clear, only a non-empty capability list restricts and roots are merely validated.
  bool strict = false;
};

// The host's per-call `_policy` (camelCase keys, each optional; also read from an array of up to six
// values in this order). A non-empty list replaces the base policy's list of the same name; an empty
// one keeps it. `strict` cannot be changed per call.
struct FileSystemPolicyOverride {
  std::optional<std::string> workspace_root;  // "workspaceRoot"
  std::vector<CapabilityId> allowed_capabilities;
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::vector<std::string> list_roots;
  std::vector<std::string> search_roots;
};

// Bounds that keep one call from exhausting memory or time on a large tree. A search that reaches
// one stops and says so on its last line.
struct FileSystemLimits {
  uint64_t max_read_bytes = 16 * 1024 * 1024;          // read of a larger file is refused
  uint64_t max_search_file_bytes = 1024 * 1024;        // larger files are skipped by search
  size_t max_search_entries = 50'000;                  // files and folders a search visits
  uint64_t max_search_bytes_read = 256 * 1024 * 1024;  // file bytes one search reads in all
  size_t max_search_output_bytes = 1024 * 1024;        // hits beyond this are not gathered
};

struct FileSystemToolConfig {
  // Where every path of a call is resolved unless the call's `_policy` names another folder; a
  // relative value is taken relative to the working folder at each call.
  std::string workspace_root;
  // Absent: calls are only confined to the workspace, and the lists of `_policy` are ignored.
  std::optional<FileSystemPolicy> policy;
  FileSystemLimits limits{};
};

class FileSystemTool : public Tool {
 public:
  // File work of each call runs on `blocking`, which must outlive the tool's calls.
  FileSystemTool(FileSystemToolConfig config, boost::asio::thread_pool& blocking);

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  // Fails only when `action` or `path` is missing or not a string; every refusal, sandbox violation
  // and failed file operation is an error-flagged result.
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  FileSystemToolConfig config_;
  boost::asio::thread_pool* blocking_;
};

}  // namespace qv::tools

QV_JSON_CODEC(qv::tools::FileSystemPolicyOverride);
