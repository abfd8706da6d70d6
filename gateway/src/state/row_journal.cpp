#include "gateway/src/state/row_journal.hpp"

#include <iterator>
#include <utility>

namespace qv::gateway {

void RowJournal::attach(std::shared_ptr<RowSink> sink, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  wake_ = std::move(wake);
  woken_ = false;
}

uint64_t RowJournal::queue(std::vector<RowChange> changes) {
  std::function<void()> wake;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (changes.empty()) return last_ticket_;
    ticket = ++last_ticket_;
    if (!sink_) {
      durable_ = ticket;
      return ticket;
    }
    if (queued_.empty()) {
      queued_ = std::move(changes);
    } else {
      queued_.insert(queued_.end(), std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
    }
    if (!woken_ && wake_) {
      woken_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
  return ticket;
}

boost::asio::awaitable<Status> RowJournal::commit(uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    if (durable_ >= ticket) co_return Status{};
  }
  auto guard = co_await committer_.write();
  std::vector<RowChange> batch;
  uint64_t upto = 0;
  std::shared_ptr<RowSink> sink;
  {
    std::lock_guard lock(mutex_);
    if (durable_ >= ticket) co_return Status{};
    batch.swap(queued_);
    upto = last_ticket_;
    sink = sink_;
    // What is queued from now on needs a commit of its own.
    woken_ = false;
    if (!sink || batch.empty()) {
      durable_ = upto;
      co_return Status{};
    }
  }
  Status written = co_await sink->write(batch);
  std::lock_guard lock(mutex_);
  if (written) {
    durable_ = upto;
  } else {
    // Kept in front, in their order, for the next commit: the world already holds these changes.
    batch.insert(batch.end(), std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
    queued_ = std::move(batch);
  }
  co_return written;
}

boost::asio::awaitable<Status> RowJournal::commit_all() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = last_ticket_;
  }
  co_return co_await commit(ticket);
}

size_t RowJournal::pending() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

}  // namespace qv::gateway
