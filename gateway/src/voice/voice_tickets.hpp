#pragma once
// Voice tickets: short-lived, single-use proofs of identity for opening the voice socket, which a
// browser cannot open with an Authorization header. Kept in memory only; a restart forgets them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::gateway::voice {

struct Ticket {
  std::string workspace_id;
  std::string principal;
  std::chrono::steady_clock::time_point issued_at;
};

inline constexpr std::chrono::seconds kTicketTtl{60};

class TicketTable {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit TicketTable(Now now = {});
  ~TicketTable();
  TicketTable(const TicketTable&) = delete;
  TicketTable& operator=(const TicketTable&) = delete;

  // Purges every ticket 60 s old or older, then issues a new one (64 lower-case hex characters from
  // two random UUIDs) for the caller.
  std::string issue(std::string workspace_id, std::string principal);
  // Removes the ticket whatever its age, so it can be presented only once; the ticket when it was
  // there and is younger than 60 s.
  std::optional<Ticket> redeem(const std::string& ticket);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide table.
TicketTable& tickets();

}  // namespace qv::gateway::voice
