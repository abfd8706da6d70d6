#pragma once
// The notes the persistence passes keep in the workspace folders for raw captures and external agent
// runs. A note is made from its record and the record's entity, so it is written again only when one
// of those changed since this ledger last wrote it; a pass that finds the captures, the runs and the
// entities unwritten-to since the last one does nothing at all.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace qv::gateway {

class ControlState;

class MirrorLedger {
 public:
  // Writes the note of every capture and run whose record or entity changed since this ledger last
  // wrote it (every one the first time), on the world's file pool. A run whose entity no longer
  // exists gets no note. Returns how many notes were written.
  // Once `abandon` is set, no further note is written; those left are written by a later pass.
  boost::asio::awaitable<size_t> mirror_changed(const ControlState& world,
                                                const std::atomic<bool>* abandon = nullptr);

 private:
  size_t mirror_now(const ControlState& world, const std::atomic<bool>* abandon);

  std::mutex mutex_;  // one pass at a time
  unsigned long long captures_version_ = 0;
  unsigned long long runs_version_ = 0;
  unsigned long long entities_version_ = 0;
  bool note_failed_ = false;  // a capture's note could not be written: the next pass looks at all
  // By the key of "capture:<id>" or "run:<id>": the digest of what the note was made from.
  std::unordered_map<uint64_t, uint64_t> written_;
};

}  // namespace qv::gateway
