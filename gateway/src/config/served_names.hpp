#pragma once
// The names this gateway answers to besides loopback and its own address: those the operator listed
// (`gateway.allowed_hosts`), the relay's, and the tailnet name the remote-access report finds while
// the gateway runs. Read on every request, added to rarely; many threads at once.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::gateway::config {

// A host as it is compared: ASCII lower case, one trailing dot and IPv6 brackets removed. Empty when
// `text` holds anything a host name or address cannot (a port, a path, blanks, user information).
std::string served_name_form(std::string_view text);

class ServedNames {
 public:
  ServedNames() = default;
  explicit ServedNames(const std::vector<std::string>& names);

  // Adds `name` (in any case, with or without a trailing dot); a name that is not a host is ignored.
  void add(std::string_view name);
  // Whether `host` (already in served_name_form) is one of the names.
  bool contains(std::string_view host) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> names_;
};

}  // namespace qv::gateway::config
