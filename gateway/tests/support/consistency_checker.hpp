#pragma once
// A small consistency checker over a history of operations on the HTTP API, for tests with many
// clients. Each field of a record is a register and each write of one writes a value no other write
// uses, so a value read names the one write it came from. The rules:
//
//   lost update      a register's final value (read once every write is over) is not the value of
//                    the last write: an acknowledged write came strictly after the one it shows
//   refused seen     a read begun after a write was refused (nothing changed) shows its value
//   refused shown while pending
//                    a read made while a write that was then refused was pending shows its value:
//                    other readers were shown a change before it was committed
//   stale read       a read shows the value of a write that an acknowledged write strictly
//                    replaced before the read began, or of a write that began after the read ended
//   missing create   an acknowledged create's record is absent from a read that began after it
//                    (no removal of it begun before the read ended)
//   resurrected      a removed record (acknowledged) is present in a read that began after the removal
//
// A write or create whose answer never came (a kill, a cut connection) may or may not have happened;
// the rules allow both. Times are the client's own monotonic clock around each request.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv::gateway::test {

struct ConsistencyOp {
  enum class Kind { Write, Read, Create, Delete };
  // Ok: acknowledged (2xx); Refused: answered that nothing changed (or never sent); Unknown: no answer.
  enum class Outcome { Ok, Refused, Unknown };
  Kind kind = Kind::Read;
  Outcome outcome = Outcome::Ok;
  std::string record;
  std::string field;    // Write, Read
  std::string value;    // Write: the value written; Read: the value seen (empty: none)
  bool present = true;  // Read: whether the record was there
  int64_t invoked = 0;
  int64_t completed = std::numeric_limits<int64_t>::max();  // max: no answer
};

struct ConsistencyAnomaly {
  std::string rule;  // "lost update", "refused seen", "refused shown while pending", "stale read", …
  std::string detail;
};

// The anomalies of `history`; `final_after` is a time after every write: reads begun after it are
// the final reads of their registers.
std::vector<ConsistencyAnomaly> check_history(const std::vector<ConsistencyOp>& history, int64_t final_after);

// How many anomalies of `rule` `anomalies` hold.
size_t count_rule(const std::vector<ConsistencyAnomaly>& anomalies, const std::string& rule);

}  // namespace qv::gateway::test
