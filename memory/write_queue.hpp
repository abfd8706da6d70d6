#pragma once
// The single writer a `Database` backend runs its changes on, shared by the backends. Callers'
// writes queue up while a transaction is being committed; the next drain takes all of them into one
// transaction, each in a savepoint of its own, so one durable commit answers every caller that
// waited for it. Included only by the backends' own sources.
//
// `Conn` provides `Status exec_plain(const char*)` for statements without values,
// `bool in_transaction() const`, `static constexpr const char* kBegin`, the statement that opens
// the writer's transaction, and `void relax_bounds(bool)`, which lifts the bounds on a statement's
// time for the start-up setup (a store's definitions may index a large table) and puts them back.
// A `Conn` whose `execute_each` sends statements to a server together also provides
// `static bool sends_together(std::string_view sql)`: the writer then runs the lone statements of
// jobs side by side in one such call, so that a group of them waits for one round trip instead of
// one each.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "common/run_blocking.hpp"
#include "memory/database.hpp"

namespace qv::memory::detail {

namespace asio = boost::asio;

// What only the writer's drain touches.
template <class Conn>
struct Writer {
  std::unique_ptr<Conn> conn;
  bool holding = false;             // between begin_setup and end_setup: one transaction stays open
  std::optional<Error> setup_lost;  // why changes of the held transaction were undone

  Status open() { return conn->in_transaction() ? Status{} : conn->exec_plain(Conn::kBegin); }
  Status commit() {
    auto s = conn->exec_plain("COMMIT");
    if (!s && conn->in_transaction()) (void)conn->exec_plain("ROLLBACK");
    return s;
  }

  // The start of the setup: one transaction stays open for every change until `end_hold`.
  Status hold() {
    holding = true;
    setup_lost.reset();
    conn->relax_bounds(true);
    return {};
  }
  // The end of the setup: its transaction committed, and whether all of it held.
  Status end_hold() {
    if (!holding) return {};
    holding = false;
    auto lost = std::exchange(setup_lost, std::nullopt);
    struct Bounded {
      Conn& c;
      ~Bounded() { c.relax_bounds(false); }
    } bounded{*conn};
    if (conn->in_transaction()) {
      if (auto s = commit(); !s) return fail(std::move(s.error()).context("commit the setup"));
    }
    if (lost) return fail(std::move(*lost).context("setup"));
    return {};
  }
};

// One caller's work for the writer, with the caller's completion.
template <class Conn>
class WriteJob {
 public:
  enum class Kind {
    Grouped,  // runs in a savepoint of the shared transaction; answered after its commit
    Alone,    // runs outside any transaction (inside the held one during setup)
    Control,  // changes the writer's mode; runs between transactions
  };
  explicit WriteJob(Kind kind) : kind_(kind) {}
  virtual ~WriteJob() = default;
  Kind kind() const { return kind_; }
  // Runs the work; true when it succeeded.
  virtual bool run(Writer<Conn>& writer) = 0;
  // Makes the outcome `error`, unless the work already failed on its own.
  virtual void fail_with(const Error& error) = 0;
  // Hands the outcome to the caller's executor; the last call on the job.
  virtual void answer() = 0;
  // The one statement the job runs, when that is all it does; nothing otherwise. The writer may take
  // it (move it out) to run it beside its neighbours' and `settle` the job with its outcome instead
  // of running the job.
  virtual DbStatement* lone_statement() { return nullptr; }
  virtual void settle(Result<uint64_t> outcome) { (void)outcome; }

 private:
  Kind kind_;
};

// The work of a job that runs one statement and answers the rows it changed.
struct StatementWork {
  DbStatement statement;
  template <class W>
  Result<uint64_t> operator()(W& writer) const {
    return writer.conn->execute(statement.sql, statement.params);
  }
};

// A job that runs `work` and keeps its outcome until it is answered.
template <class Conn, class R, class Work>
class OutcomeJob : public WriteJob<Conn> {
 public:
  using Kind = typename WriteJob<Conn>::Kind;
  OutcomeJob(Kind kind, Work work) : WriteJob<Conn>(kind), work_(std::move(work)) {}

  bool run(Writer<Conn>& writer) override {
    auto bound = [&]() -> R { return work_(writer); };
    result_.emplace(call_catching(bound));
    return result_->has_value();
  }
  void fail_with(const Error& error) override {
    if (!result_ || result_->has_value()) result_.emplace(tl::unexpected<Error>(error));
  }
  DbStatement* lone_statement() override {
    if constexpr (std::is_same_v<Work, StatementWork>) return &work_.statement;
    return nullptr;
  }
  void settle(Result<uint64_t> outcome) override {
    if constexpr (std::is_same_v<R, Result<uint64_t>>) result_.emplace(std::move(outcome));
  }

 protected:
  // The outcome, for the answer; an error when the work never ran.
  R take_outcome() {
    if (!result_) result_.emplace(tl::unexpected<Error>(Error("the statement never ran")));
    return std::move(*result_);
  }

 private:
  Work work_;
  std::optional<R> result_;
};

// A job whose outcome is handed to the caller's executor.
template <class Conn, class R, class Work, class Handler, class Home>
class TypedJob final : public OutcomeJob<Conn, R, Work> {
 public:
  using Kind = typename WriteJob<Conn>::Kind;
  TypedJob(Kind kind, Work work, Handler handler, Home home)
      : OutcomeJob<Conn, R, Work>(kind, std::move(work)),
        handler_(std::move(handler)),
        home_(std::move(home)) {}

  void answer() override {
    asio::post(home_, [handler = std::move(handler_), result = this->take_outcome()]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  Home home_;
};

// A grouped job run by the thread that asked for it: its outcome stays here instead of being handed
// to an executor.
template <class Conn, class R, class Work>
class HereJob final : public OutcomeJob<Conn, R, std::reference_wrapper<Work>> {
 public:
  explicit HereJob(Work& work)
      : OutcomeJob<Conn, R, std::reference_wrapper<Work>>(WriteJob<Conn>::Kind::Grouped, std::ref(work)) {}

  void answer() override { result.emplace(this->take_outcome()); }

  std::optional<R> result;
};

// The single writer. Jobs queue up while a transaction is being committed; the next drain takes all
// of them into one transaction, so one disk flush serves every caller that waited for it.
template <class Conn>
class WriteQueue : public std::enable_shared_from_this<WriteQueue<Conn>> {
 public:
  using Job = WriteJob<Conn>;
  WriteQueue(std::unique_ptr<Conn> conn, asio::thread_pool& pool) : pool_(pool) {
    writer_.conn = std::move(conn);
  }

  void push(std::unique_ptr<Job> job) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      start = !std::exchange(draining_, true);
    }
    if (start) asio::post(pool_, [self = this->shared_from_this()] { self->drain(); });
  }

  // Runs `work` as a grouped job on the calling thread when the writer is idle, in a transaction of
  // its own, and answers its outcome; none when the writer is busy, and the job must queue. The
  // caller's thread is taken for the commit, so only work of a few statements comes here. Jobs that
  // queue meanwhile are drained on the pool afterwards, as usual.
  template <class R, class Work>
  std::optional<R> run_here(Work& work) {
    {
      std::lock_guard lock(mutex_);
      if (draining_) return std::nullopt;
      draining_ = true;
    }
    std::vector<std::unique_ptr<Job>> batch;
    auto owned = std::make_unique<HereJob<Conn, R, Work>>(work);
    auto* job = owned.get();
    batch.push_back(std::move(owned));
    run_batch(batch);
    std::optional<R> result = std::move(job->result);
    bool more;
    {
      std::lock_guard lock(mutex_);
      more = !queue_.empty();
      if (!more) draining_ = false;
    }
    if (more) asio::post(pool_, [self = this->shared_from_this()] { self->drain(); });
    return result;
  }

 private:
  void drain() {
    while (true) {
      std::vector<std::unique_ptr<Job>> batch;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          draining_ = false;
          return;
        }
        batch.swap(queue_);
      }
      run_batch(batch);
    }
  }

  bool joins_transaction(const Job& job) const {
    return job.kind() == Job::Kind::Grouped || (job.kind() == Job::Kind::Alone && writer_.holding);
  }

  void run_batch(std::vector<std::unique_ptr<Job>>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
      if (!joins_transaction(*batch[i])) {
        batch[i]->run(writer_);
        batch[i++]->answer();
        continue;
      }
      std::vector<Job*> group;  // answered when the transaction commits
      if (auto opened = writer_.open(); !opened) {
        for (; i < batch.size() && joins_transaction(*batch[i]); ++i) {
          batch[i]->fail_with(opened.error());
          batch[i]->answer();
        }
        continue;
      }
      while (i < batch.size() && joins_transaction(*batch[i])) {
        if (const size_t n = statements_together(batch, i); n > 1) {
          run_together(batch, i, n, group);
          i += n;
        } else {
          run_isolated(*batch[i++], group);
        }
      }
      if (writer_.holding) continue;
      auto committed = writer_.commit();
      for (Job* job : group) {
        if (!committed) job->fail_with(Error(committed.error()).context("commit"));
        job->answer();
      }
    }
  }

  // How many jobs from `from` on are lone statements the connection sends together; at most a
  // bounded number, so that the answers the server writes back while the statements are still being
  // sent stay well within what the socket holds.
  size_t statements_together(const std::vector<std::unique_ptr<Job>>& batch, size_t from) {
    if constexpr (requires(std::string_view sql) { Conn::sends_together(sql); }) {
      constexpr size_t kMost = 64;
      if (writer_.holding) return 0;
      size_t n = 0;
      while (from + n < batch.size() && n < kMost) {
        Job& job = *batch[from + n];
        const DbStatement* st = job.kind() == Job::Kind::Grouped ? job.lone_statement() : nullptr;
        if (!st || !Conn::sends_together(st->sql)) break;
        ++n;
      }
      return n;
    } else {
      (void)batch;
      (void)from;
      return 0;
    }
  }

  // Runs the lone statements of jobs `from` to `from + n` in one call, each isolated as a job's own
  // savepoint would isolate it: one that fails undoes only itself and fails only its caller.
  void run_together(std::vector<std::unique_ptr<Job>>& batch, size_t from, size_t n,
                    std::vector<Job*>& group) {
    std::vector<DbStatement> statements;
    statements.reserve(n);
    for (size_t k = 0; k < n; ++k) statements.push_back(std::move(*batch[from + k]->lone_statement()));
    auto outcomes = writer_.conn->execute_each(statements);
    if (!outcomes || outcomes->size() != n || !writer_.conn->in_transaction()) {
      // The transaction is gone: what the group had done so far with it, and these statements. (An
      // answer short of a statement is taken as that too, so no change is kept that its caller was
      // told failed.)
      if (outcomes && writer_.conn->in_transaction()) (void)writer_.conn->exec_plain("ROLLBACK");
      Error lost =
          !outcomes ? outcomes.error() : Error("the transaction was rolled back by a failing statement");
      lose_transaction(group, lost);
      for (size_t k = 0; k < n; ++k) {
        batch[from + k]->fail_with(lost);
        batch[from + k]->answer();
      }
      (void)writer_.open();
      return;
    }
    for (size_t k = 0; k < n; ++k) {
      batch[from + k]->settle(std::move((*outcomes)[k]));
      group.push_back(batch[from + k].get());
    }
  }

  // The transaction the group's jobs ran in is gone, and their changes with it: each hears so.
  void lose_transaction(std::vector<Job*>& group, const Error& lost) {
    for (Job* done : group) {
      done->fail_with(lost);
      done->answer();
    }
    group.clear();
    if (writer_.holding) writer_.setup_lost = lost;
  }

  // Runs one job inside its own savepoint, so that its failure undoes only its own changes.
  void run_isolated(Job& job, std::vector<Job*>& group) {
    Conn& conn = *writer_.conn;
    if (auto s = conn.exec_plain("SAVEPOINT write_job"); !s) {
      job.fail_with(s.error());
      job.answer();
      return;
    }
    const bool ok = job.run(writer_);
    if (!conn.in_transaction()) {
      // Some failures (a full disk, an I/O error) take the whole transaction with them: what the
      // group had done so far is gone, and its callers must hear so.
      Error lost("the transaction was rolled back by a failing statement");
      lose_transaction(group, lost);
      if (ok) job.fail_with(lost);
      job.answer();
      (void)writer_.open();
      return;
    }
    // Work outside a transaction keeps each statement that succeeded, so during setup it keeps them too.
    if (!ok && job.kind() == Job::Kind::Grouped) (void)conn.exec_plain("ROLLBACK TO write_job");
    (void)conn.exec_plain("RELEASE write_job");
    if (writer_.holding) {
      job.answer();
    } else {
      group.push_back(&job);
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> queue_;
  bool draining_ = false;
  asio::thread_pool& pool_;
  Writer<Conn> writer_;  // touched by the one running drain only
};

// Hands `work` to `queue` as a job of `kind` and awaits its outcome on the caller's executor.
template <class Conn, class Work>
asio::awaitable<std::invoke_result_t<Work&, Writer<Conn>&>> submit_write(
    std::shared_ptr<WriteQueue<Conn>> queue, typename WriteJob<Conn>::Kind kind, Work work) {
  using R = std::invoke_result_t<Work&, Writer<Conn>&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [queue = std::move(queue), kind](auto handler, Work work) {
        auto home =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Job = TypedJob<Conn, R, Work, decltype(handler), decltype(home)>;
        queue->push(std::make_unique<Job>(kind, std::move(work), std::move(handler), std::move(home)));
      },
      asio::use_awaitable, std::move(work));
}

// What every engine's `Database` shares: its writer queue, and the start-up setup it holds open.
template <class Conn>
class QueuedDatabase : public Database {
 public:
  asio::awaitable<Status> begin_setup() override {
    setting_up_.store(true);
    auto begin = [](Writer<Conn>& w) { return w.hold(); };
    co_return co_await submit(WriteJob<Conn>::Kind::Control, std::move(begin));
  }

  asio::awaitable<Status> end_setup() override {
    auto end = [](Writer<Conn>& w) { return w.end_hold(); };
    auto status = co_await submit(WriteJob<Conn>::Kind::Control, std::move(end));
    setting_up_.store(false);
    co_return status;
  }

 protected:
  explicit QueuedDatabase(std::shared_ptr<WriteQueue<Conn>> writes) : writes_(std::move(writes)) {}

  // During the setup every query goes to the writer, which holds the setup's changes.
  bool setting_up() const { return setting_up_.load(); }

  template <class Work>
  asio::awaitable<std::invoke_result_t<Work&, Writer<Conn>&>> submit(typename WriteJob<Conn>::Kind kind,
                                                                     Work work) {
    return submit_write<Conn>(writes_, kind, std::move(work));
  }

  // A grouped job of a few statements: run right here when the writer is idle (sparing two hand-offs
  // between threads, each a wake-up that waits for a core), else queued as `submit` does.
  template <class Work>
  asio::awaitable<std::invoke_result_t<Work&, Writer<Conn>&>> submit_short(Work work) {
    using R = std::invoke_result_t<Work&, Writer<Conn>&>;
    if (auto here = writes_->template run_here<R>(work)) co_return std::move(*here);
    auto queued = submit_write<Conn>(writes_, WriteJob<Conn>::Kind::Grouped, std::move(work));
    co_return co_await std::move(queued);
  }

 private:
  // Queued work holds the queue itself, so a statement still waiting when the handle goes is safe.
  std::shared_ptr<WriteQueue<Conn>> writes_;
  std::atomic<bool> setting_up_{false};
};

// Runs `work` on the blocking `pool` with a connection taken from `readers` (an engine's read
// connections: `take()` answering a Result of a pointer, `give_back(pointer)`), handed back after.
template <class Readers, class Work>
asio::awaitable<Status> on_read_connection(std::shared_ptr<Readers> readers, asio::thread_pool& pool,
                                           Work work) {
  auto read = [readers = std::move(readers), work = std::move(work)]() -> Status {
    auto conn = readers->take();
    if (!conn) return fail(std::move(conn.error()).context("open a read connection"));
    Status s = work(**conn);
    readers->give_back(std::move(*conn));
    return s;
  };
  co_return co_await run_blocking(pool, std::move(read));
}

}  // namespace qv::memory::detail
