/*
 * Changes the in-memory list of runs first and the store second, with no list write held across a
 * `co_await`, so other coroutines can change the list between the steps. Recording therefore
 * compares before it undoes, and trims in a separate write once the row is accepted. Start-up
 * merges the two sides, trims, and then settles the runs left in progress. Without a store the
 * same list changes happen and nothing is written through.
 */
#include "gateway/src/world/verification_runs.hpp"

#include <algorithm>
#include <map>

#include "common/logging.hpp"
#include "gateway/src/state/retention.hpp"
#include "gateway/src/store/verification_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

}  // namespace

// Status plays no part, so a run still "running" is dropped like a finished one. With a limit of 2
// and the runs a1, b1, a2, a3 of workspaces a and b, a1 goes and b1 stays.
std::vector<std::string> trim_verifications(std::vector<VerificationRun>& runs, size_t limit) {
  return trim_per_workspace(
      runs, limit, [](const VerificationRun& r) -> const std::string& { return r.workspaceId; },
      [](const VerificationRun&) { return true; });
}

asio::awaitable<Status> record_verification(ControlState& world, const WorldServices& services,
                                            VerificationRun run) {
  // Stays empty when the id is new, which tells the undo below whether to restore or to erase.
  std::optional<VerificationRun> before;
  world.verifications.write([&](std::vector<VerificationRun>& runs) {
    auto same =
        std::find_if(runs.begin(), runs.end(), [&](const VerificationRun& r) { return r.id == run.id; });
    if (same != runs.end()) {
      before = *same;
      *same = run;
      return;
    }
    runs.push_back(run);
  });
  auto store = services.verifications;
  // Starts out as success, so without a store the undo is skipped and the trim still runs.
  Status written;
  if (store) written = co_await store->upsert(run);
  if (!written) {
    state_log()->warn(
        "verification write-through failed; the run is put back as its row holds it verification_id={} "
        "error={}",
        run.id, written.error().joined());
    // Unless a later write overtook this one.
    world.verifications.write([&](std::vector<VerificationRun>& runs) {
      // Looked up afresh, since the list may have changed or moved while the row was being
      // written.
      auto same =
          std::find_if(runs.begin(), runs.end(), [&](const VerificationRun& r) { return r.id == run.id; });
      if (same == runs.end() || !(*same == run)) return;
      if (before) {
        *same = *before;
      } else {
        runs.erase(same);
      }
    });
    co_return written;
  }
  // Older runs make room only once this one is kept; only its workspace can have grown past the limit.
  const bool dropped = world.verifications.write([&](std::vector<VerificationRun>& runs) {
    return !trim_verifications(runs, kVerificationRetention).empty();
  });
  if (store && dropped) {
    // A failed prune does not reach the caller, because the run's own row is already written.
    if (auto pruned = co_await store->prune(run.workspaceId, kVerificationRetention); !pruned) {
      state_log()->warn("verification prune failed; the next one retries error={}", pruned.error().joined());
    }
  }
  co_return Status{};
}

// Has to finish before new runs start: the marking goes by status alone and would fail a live run
// too.
asio::awaitable<Status> hydrate_verifications(ControlState& world, const WorldServices& services,
                                              const Clock& clock) {
  Status outcome;
  auto store = services.verifications;
  if (store) {
    auto rows = co_await store->list_all();
    if (!rows) {
      // Held rather than returned at once, so that the marking below still happens.
      outcome = tl::unexpected(std::move(rows.error()));
    } else if (!rows->empty()) {
      // Counted before the rows are moved into the world.
      std::map<std::string, size_t> stored_per_workspace;
      for (const auto& row : *rows) ++stored_per_workspace[row.workspaceId];
      world.verifications.write([&](std::vector<VerificationRun>& runs) {
        for (auto& row : *rows) {
          auto same = std::find_if(runs.begin(), runs.end(),
                                   [&](const VerificationRun& r) { return r.id == row.id; });
          if (same != runs.end()) {
            *same = std::move(row);
          } else {
            runs.push_back(std::move(row));
          }
        }
        // Sorted before the trim, which drops from the front: an older row appended by the merge
        // would otherwise outlive newer runs.
        std::stable_sort(runs.begin(), runs.end(), [](const VerificationRun& a, const VerificationRun& b) {
          return a.createdAt < b.createdAt;
        });
        trim_verifications(runs, kVerificationRetention);
      });
      for (const auto& [workspace, count] : stored_per_workspace) {
        if (count <= kVerificationRetention) continue;
        if (auto pruned = co_await store->prune(workspace, kVerificationRetention); !pruned && outcome)
          outcome = pruned;
      }
    } else {
      // A copy, so that the upserts can suspend without holding the list.
      const std::vector<VerificationRun> kept =
          world.verifications.write([](std::vector<VerificationRun>& runs) {
            trim_verifications(runs, kVerificationRetention);
            return runs;
          });
      for (const auto& run : kept) {
        if (auto w = co_await store->upsert(run); !w && outcome) outcome = w;
      }
    }
  } else {
    world.verifications.write(
        [](std::vector<VerificationRun>& runs) { trim_verifications(runs, kVerificationRetention); });
  }

  const std::string now = now_rfc3339(clock);
  std::vector<VerificationRun> interrupted =
      world.verifications.write([&](std::vector<VerificationRun>& runs) {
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
    // Unlike in a recording, a refused row undoes nothing: the run stays "failed" in the world,
    // and the remaining ones are still written.
    for (const auto& run : interrupted) {
      if (auto w = co_await store->upsert(run); !w && outcome) outcome = w;
    }
  }
  co_return outcome;
}

}  // namespace qv::gateway
