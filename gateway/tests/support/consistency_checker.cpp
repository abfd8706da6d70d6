/*
 * Judges a recorded history in two passes: the first files writes, creates and deletes by
 * register, value and record, and the second holds each acknowledged read against them. The maps
 * keep pointers into the caller's vector, so they mean something only while the call runs.
 * Operations whose times touch or overlap count as concurrent, and either order of them is
 * accepted. One read can break several rules, and anomalies come out in the order of the reads in
 * the history.
 */
#include "gateway/tests/support/consistency_checker.hpp"

#include <map>
#include <utility>

namespace qv::gateway::test {
namespace {

using Op = ConsistencyOp;

std::string describe(const Op& op) {
  return op.record + "." + op.field + "=" + op.value + " [" + std::to_string(op.invoked) + ", " +
         (op.completed == std::numeric_limits<int64_t>::max() ? std::string("no answer")
                                                              : std::to_string(op.completed)) +
         "]";
}

// Whether `later` came strictly after `earlier`: it began after the other's answer.
bool strictly_after(const Op& later, const Op& earlier) {
  // Equal times count as overlap: after an operation completed at 20, one invoked at 21 is later
  // and one invoked at 20 is not. Nothing comes after an operation without an answer, since its
  // completion is the largest time there is.
  return later.invoked > earlier.completed;
}

}  // namespace

std::vector<ConsistencyAnomaly> check_history(const std::vector<ConsistencyOp>& history,
                                              int64_t final_after) {
  std::vector<ConsistencyAnomaly> out;
  using Register = std::pair<std::string, std::string>;
  std::map<Register, std::vector<const Op*>> writes;
  std::map<std::string, const Op*> by_value;  // values are unique across the history
  std::map<std::string, std::vector<const Op*>> creates, deletes;
  for (const auto& op : history) {
    if (op.kind == Op::Kind::Write) {
      writes[{op.record, op.field}].push_back(&op);
      // A repeated value would keep only its last write here, and reads of it would be traced to
      // that one.
      by_value[op.value] = &op;
    } else if (op.kind == Op::Kind::Create) {
      creates[op.record].push_back(&op);
    } else if (op.kind == Op::Kind::Delete) {
      deletes[op.record].push_back(&op);
    }
  }
  for (const auto& read : history) {
    if (read.kind != Op::Kind::Read || read.outcome != Op::Outcome::Ok) continue;
    // Presence: creates and removals.
    const bool removal_begun = [&] {
      for (const Op* d : deletes[read.record]) {
        // A removal with an unknown outcome counts too: it may have taken effect, so it can
        // explain an absent record.
        if (d->outcome != Op::Outcome::Refused && d->invoked < read.completed) return true;
      }
      return false;
    }();
    if (!read.present) {
      for (const Op* c : creates[read.record]) {
        if (c->outcome == Op::Outcome::Ok && strictly_after(read, *c) && !removal_begun) {
          out.push_back(
              {"missing create", read.record + " absent from a read at " + std::to_string(read.invoked)});
        }
      }
      continue;
    }
    for (const Op* d : deletes[read.record]) {
      if (d->outcome == Op::Outcome::Ok && strictly_after(read, *d)) {
        out.push_back({"resurrected", read.record + " present in a read at " + std::to_string(read.invoked)});
      }
    }
    // A read without a field asks only about presence, which is settled by now.
    if (read.field.empty()) continue;
    const Register reg{read.record, read.field};
    const auto& mine = writes[reg];
    const Op* source = nullptr;
    if (!read.value.empty()) {
      auto it = by_value.find(read.value);
      // A value written to another register gives no source, so the read is judged as if it showed
      // nothing.
      if (it != by_value.end() && it->second->record == read.record && it->second->field == read.field) {
        source = it->second;
      }
    }
    if (source && source->outcome == Op::Outcome::Refused) {
      // For a write refused over [10, 20], a read begun at 15 or 20 saw it pending, and one begun
      // at 21 saw it after the refusal.
      const bool after_refusal = read.invoked > source->completed;
      out.push_back({after_refusal ? "refused seen" : "refused shown while pending",
                     "read at " + std::to_string(read.invoked) + " shows " + describe(*source)});
    }
    if (source && source->invoked > read.completed) {
      out.push_back({"stale read", "read shows a write begun after it: " + describe(*source)});
    }
    for (const Op* w : mine) {
      if (w->outcome != Op::Outcome::Ok || w == source) continue;
      // An acknowledged write that replaced what the read shows, over before the read began.
      const bool replaced = source ? strictly_after(*w, *source) : true;
      // With the source over [0, 10] and another write over [11, 20], a read begun at 25 is stale.
      // Had that write begun at 9, the two would overlap and the source could rightly be the last.
      if (replaced && w->completed < read.invoked) {
        out.push_back({"stale read", "read at " + std::to_string(read.invoked) + " shows " +
                                         (source ? describe(*source) : std::string("nothing")) + " after " +
                                         describe(*w)});
        // One newer write proves the read stale; going on would report the same read again for
        // each further one.
        break;
      }
    }
    if (read.invoked > final_after) {
      for (const Op* w : mine) {
        if (w->outcome != Op::Outcome::Ok || w == source) continue;
        // There is no break here: each acknowledged write newer than the source is reported, and
        // the same read may already stand as stale above.
        if (!source || strictly_after(*w, *source)) {
          out.push_back({"lost update", describe(*w) + " lost: the final value is " +
                                            (source ? describe(*source) : std::string("none"))});
        }
      }
    }
  }
  return out;
}

size_t count_rule(const std::vector<ConsistencyAnomaly>& anomalies, const std::string& rule) {
  size_t n = 0;
  for (const auto& a : anomalies) n += a.rule == rule;
  return n;
}

}  // namespace qv::gateway::test
