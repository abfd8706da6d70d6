#pragma once
// A store's last reading kept between its writes, so a listing answers from memory instead of the
// database. Any write of the store forgets it, and a reading is kept only when no write was under way
// or finished between its start and its end: a reading that overlapped a write may miss it.

#include <cstdint>
#include <mutex>
#include <utility>

namespace qv::gateway {

template <class Value>
class KeptReading {
 public:
  // What `use` answers of the kept reading, under the lock; a default value when none is kept or a
  // write is under way. Notes in `generation_seen` what the `install` of a new reading must match.
  template <class Use>
  auto read(uint64_t& generation_seen, Use&& use) -> decltype(use(std::declval<const Value&>())) {
    std::lock_guard lock(mutex_);
    generation_seen = generation_;
    if (!valid_ || writing_ > 0) return {};
    return use(value_);
  }
  void install(Value read, uint64_t generation_seen) {
    std::lock_guard lock(mutex_);
    if (generation_ != generation_seen || writing_ > 0) return;
    value_ = std::move(read);
    valid_ = true;
  }

  // Held for the whole of a write: no reading that overlaps it is kept.
  class Write {
   public:
    explicit Write(KeptReading& kept) : kept_(kept) {
      std::lock_guard lock(kept_.mutex_);
      ++kept_.writing_;
      ++kept_.generation_;
      kept_.valid_ = false;
      kept_.value_ = Value{};
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write() {
      std::lock_guard lock(kept_.mutex_);
      --kept_.writing_;
      ++kept_.generation_;
    }

   private:
    KeptReading& kept_;
  };

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  int writing_ = 0;
  bool valid_ = false;
  Value value_{};
};

}  // namespace qv::gateway
