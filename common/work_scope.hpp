#pragma once
// Whose work a piece of code does, wherever its coroutine resumes. A coroutine spawned on a
// `ScopedExecutor` finds its scope in `current_work_scope()` every time it runs: the executor sets
// the thread's scope around each function it runs and puts the previous one back after, so a
// function of another scope run inline inside it (a strand running its own queue) still sees its
// own. Code that runs elsewhere (a blocking pool, a coroutine spawned on a plain executor) sees none.
//
// The server gives each connection a scope, and a connection answers one request at a time, so
// the scope tells which request made a change: the row journal notes the tickets it hands out in
// the scope, and a request is answered by the fate of its own changes, not of everything committed
// beside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace qv {

struct WorkScope {
  // The row journal's tickets handed out in this scope since the scope's owner last cleared them,
  // up to a bound past which `overflowed` is set instead (a long-lived session nobody clears).
  std::vector<uint64_t> tickets;
  bool overflowed = false;
  // Why the store last refused a write made in this scope, for the answer that says so.
  std::string store_failure;
  // Whether a store committed a change of this scope outside the row journal (a task's row, a feed
  // event): such a change stays whatever becomes of the scope's journal rows.
  bool kept_outside_journal = false;
  static constexpr size_t kMaxTickets = 1 << 16;
  void note(uint64_t ticket) {
    if (tickets.size() >= kMaxTickets) {
      tickets.clear();
      overflowed = true;
    }
    tickets.push_back(ticket);
  }
  void clear() {
    tickets.clear();
    overflowed = false;
    store_failure.clear();
    kept_outside_journal = false;
  }
};

namespace detail {
inline thread_local WorkScope* t_work_scope = nullptr;
}

// The scope of the code running on this thread, null when it runs in none.
inline WorkScope* current_work_scope() {
  return detail::t_work_scope;
}

// Notes in the running scope (if any) why the store refused a write, for the answer to name.
inline void note_store_failure(std::string why) {
  if (WorkScope* scope = detail::t_work_scope) scope->store_failure = std::move(why);
}

// Notes in the running scope (if any) that a store committed a change of it outside the row journal.
inline void note_kept_outside_journal() {
  if (WorkScope* scope = detail::t_work_scope) scope->kept_outside_journal = true;
}

// Sets the thread's scope for its lifetime; for code that runs a scope's work by hand (tests).
class WorkScopeGuard {
 public:
  explicit WorkScopeGuard(WorkScope* scope) : previous_(detail::t_work_scope) {
    detail::t_work_scope = scope;
  }
  ~WorkScopeGuard() { detail::t_work_scope = previous_; }
  WorkScopeGuard(const WorkScopeGuard&) = delete;
  WorkScopeGuard& operator=(const WorkScopeGuard&) = delete;

 private:
  WorkScope* previous_;
};

// An executor that runs everything through `inner` inside `scope`. Every property is the inner
// executor's, so it stands wherever an any_io_executor does.
class ScopedExecutor {
 public:
  ScopedExecutor(boost::asio::any_io_executor inner, std::shared_ptr<WorkScope> scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  template <typename Property>
  auto query(const Property& p) const
      noexcept(noexcept(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)))
          -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> std::enable_if_t<std::is_convertible_v<decltype(boost::asio::require(
                                                    std::declval<const boost::asio::any_io_executor&>(), p)),
                                                boost::asio::any_io_executor>,
                          ScopedExecutor> {
    return ScopedExecutor(boost::asio::require(inner_, p), scope_);
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<std::is_convertible_v<decltype(boost::asio::prefer(
                                                    std::declval<const boost::asio::any_io_executor&>(), p)),
                                                boost::asio::any_io_executor>,
                          ScopedExecutor> {
    return ScopedExecutor(boost::asio::prefer(inner_, p), scope_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([scope = scope_, f = std::forward<Function>(f)]() mutable {
      WorkScopeGuard in(scope.get());
      std::move(f)();
    });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.scope_ == b.scope_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

  const std::shared_ptr<WorkScope>& scope() const { return scope_; }
  const boost::asio::any_io_executor& inner() const { return inner_; }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<WorkScope> scope_;
};

// `ex` in no scope, for work a request starts and leaves running (an agent run, a planning pass):
// once the request is answered that work is nobody's request, and in the connection's scope its
// tickets and store failures would be taken for those of whichever request the connection answers
// next. Not just the executor under the scope: a spawn onto the strand the request runs on starts
// inline, inside the request's scope, unless the executor clears it.
inline boost::asio::any_io_executor outside_work_scope(const boost::asio::any_io_executor& ex) {
  if (const auto* scoped = ex.target<ScopedExecutor>()) return ScopedExecutor(scoped->inner(), nullptr);
  return ScopedExecutor(ex, nullptr);
}

}  // namespace qv
