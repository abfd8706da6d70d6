#include "gateway/src/voice/voice_tickets.hpp"

#include <mutex>
#include <unordered_map>

#include "common/ids.hpp"

namespace qv::gateway::voice {

struct TicketTable::Impl {
  Now now;
  mutable std::mutex mu;
  std::unordered_map<std::string, Ticket> table;
};

TicketTable::TicketTable(Now now) : impl_(std::make_unique<Impl>()) {
  impl_->now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
}
TicketTable::~TicketTable() = default;

std::string TicketTable::issue(std::string workspace_id, std::string principal) {
  const auto now = impl_->now();
  std::string text = new_uuid_simple() + new_uuid_simple();
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->table, [&](const auto& kv) { return now - kv.second.issued_at >= kTicketTtl; });
  impl_->table[text] = Ticket{std::move(workspace_id), std::move(principal), now};
  return text;
}

std::optional<Ticket> TicketTable::redeem(const std::string& ticket) {
  const auto now = impl_->now();
  std::optional<Ticket> found;
  {
    std::lock_guard lock(impl_->mu);
    auto node = impl_->table.extract(ticket);
    if (node.empty()) return std::nullopt;
    found = std::move(node.mapped());
  }
  if (now - found->issued_at >= kTicketTtl) return std::nullopt;
  return found;
}

std::size_t TicketTable::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->table.size();
}

TicketTable& tickets() {
  static TicketTable table;
  return table;
}

}  // namespace qv::gateway::voice
