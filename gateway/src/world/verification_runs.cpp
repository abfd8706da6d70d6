#include "gateway/src/world/verification_runs.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "gateway/src/store/verification_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Drops the oldest runs past the limit; answers how many went. Runs are appended as they are
// accepted, so the front of the list is the oldest.
size_t apply_retention(std::vector<VerificationRun>& runs) {
  if (runs.size() <= kVerificationRetention) return 0;
  const size_t dropped = runs.size() - kVerificationRetention;
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

}  // namespace

asio::awaitable<Status> record_verification(ControlState& world, const WorldServices& services,
                                            VerificationRun run) {
  const size_t dropped = world.verifications.write([&](std::vector<VerificationRun>& runs) {
    auto same = std::find_if(runs.begin(), runs.end(), [&](const VerificationRun& r) { return r.id == run.id; });
    if (same != runs.end()) {
      *same = run;
      return size_t{0};
    }
    runs.push_back(run);
    return apply_retention(runs);
  });
  auto store = services.verifications;
  if (!store) co_return Status{};
  Status written = co_await store->upsert(run);
  if (!written) {
    state_log()->warn("verification write-through failed; the snapshot will keep it verification_id={} error={}",
                      run.id, written.error().joined());
    co_return written;
  }
  if (dropped > 0) {
    if (auto pruned = co_await store->prune(kVerificationRetention); !pruned) {
      state_log()->warn("verification prune failed; the next one retries error={}", pruned.error().joined());
    }
  }
  co_return Status{};
}

asio::awaitable<Status> hydrate_verifications(ControlState& world, const WorldServices& services,
                                              const Clock& clock) {
  Status outcome;
  auto store = services.verifications;
  if (store) {
    auto rows = co_await store->list_all();
    if (!rows) {
      outcome = tl::unexpected(std::move(rows.error()));
    } else if (!rows->empty()) {
      world.verifications.write([&](std::vector<VerificationRun>& runs) {
        for (auto& row : *rows) {
          auto same = std::find_if(runs.begin(), runs.end(), [&](const VerificationRun& r) { return r.id == row.id; });
          if (same != runs.end()) {
            *same = std::move(row);
          } else {
            runs.push_back(std::move(row));
          }
        }
        std::stable_sort(runs.begin(), runs.end(), [](const VerificationRun& a, const VerificationRun& b) {
          return a.createdAt < b.createdAt;
        });
        apply_retention(runs);
      });
      if (rows->size() > kVerificationRetention) {
        if (auto pruned = co_await store->prune(kVerificationRetention); !pruned && outcome) outcome = pruned;
      }
    } else {
      for (const auto& run : world.verifications.copy()) {
        if (auto w = co_await store->upsert(run); !w && outcome) outcome = w;
      }
    }
  }

  const std::string now = now_rfc3339(clock);
  std::vector<VerificationRun> interrupted = world.verifications.write([&](std::vector<VerificationRun>& runs) {
    std::vector<VerificationRun> changed;
    for (auto& r : runs) {
      if (r.status != "running") continue;
      r.status = "failed";
      r.logs = kVerificationInterrupted;
      r.completedAt = now;
      changed.push_back(r);
    }
    return changed;
  });
  if (!interrupted.empty()) {
    state_log()->info("verification runs cut off by the restart marked failed count={}", interrupted.size());
  }
  if (store) {
    for (const auto& run : interrupted) {
      if (auto w = co_await store->upsert(run); !w && outcome) outcome = w;
    }
  }
  co_return outcome;
}

}  // namespace qv::gateway
