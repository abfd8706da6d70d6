#pragma once
// The breached-password check by k-anonymity: only the first 5 hex digits of a password's SHA-1 leave
// the machine; the range service answers every suffix it knows under that prefix with a count, and the
// match happens here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace qv::credentials {

// The upper-case SHA-1 hex of the password's bytes split after 5 characters: (prefix, 35-char suffix).
std::pair<std::string, std::string> breach_prefix_suffix(std::string_view password);

// How often the range service's answer `body` lists `suffix` ("SUFFIX:COUNT" lines, letters compared
// without case); 0 when it is not listed or its count does not read. Never fails.
uint64_t breach_count_in_range(std::string_view body, std::string_view suffix);

struct BreachServiceOptions {
  std::string base_url;  // the range endpoint, ending where the prefix is appended ("…/range/")
  std::chrono::milliseconds timeout{8000};  // for the whole of one request
  size_t max_body_bytes = 4 * 1024 * 1024;
};

// One client for a run of range requests, through the process's one outgoing client (they may
// share its connections). Blocking: for a blocking pool.
class BreachRangeClient {
 public:
  explicit BreachRangeClient(BreachServiceOptions options);
  ~BreachRangeClient();
  BreachRangeClient(const BreachRangeClient&) = delete;
  BreachRangeClient& operator=(const BreachRangeClient&) = delete;

  // GET base_url + prefix and return the body. Fails without a base URL, on a transport error or
  // time-out, a status outside 200-299 or a body above the limit. Asks the service to pad its answer
  // so its size tells nothing of the prefix.
  Result<std::string> fetch(std::string_view prefix);

 private:
  BreachServiceOptions options_;
};

// One request with a client of its own.
Result<std::string> fetch_breach_range(const BreachServiceOptions& options, std::string_view prefix);

// The whole check for one password: how many breaches list it.
Result<uint64_t> breach_count(const BreachServiceOptions& options, std::string_view password);

}  // namespace qv::credentials
