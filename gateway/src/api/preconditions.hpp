#pragma once
// Preconditions on the records of the API, as HTTP has them. The GET of one record answers with an
// `ETag` (a digest of the record as that GET shows it; nothing is added to the record's JSON), and so
// does every change that answers with the record. A PATCH, PUT or DELETE that carries `If-Match` is
// made only while the record is still the one that ETag names: otherwise it answers 412 with the
// record as it is now and its ETag, and changes nothing. `If-Match: *` matches any record that exists;
// without the header a change is made as before. The comparison is strong: a weak tag never matches.
//
// Each record kind has a reader: a handler that answers 200 with the record's JSON as its GET would,
// 404 when there is none, anything else when it cannot tell (that answer is then the change's). The
// readers are known by the pattern of the record's path; a kind's GET is its reader, and a kind whose
// path has no GET of its own (a connection, a director) registers one.
//
// The check and the change run under the record's lock (RecordLocks::hold_record), which every change
// made through that path takes, so no other change through it lands between the two.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/src/server/router.hpp"

namespace qv::gateway {
class ControlState;
class RecordLocks;
}  // namespace qv::gateway

namespace qv::gateway::api {

// How a kind's ETag is made from the JSON its reader answers.
enum class EtagKind {
  // A digest of the text alone: the same record has the same ETag across restarts.
  Plain,
  // Keyed with a secret of this process: the tag of a record that holds secrets tells nothing of
  // them. It changes when the gateway restarts, so a change sent with an older tag answers 412 once.
  Keyed,
};

// The quoted strong entity tag of a record whose reader answered `json`.
std::string record_etag(std::string_view json, EtagKind kind);
// Whether an If-Match field value (`*`, or a comma-separated list of entity tags) matches `etag`.
bool if_match_matches(std::string_view field, std::string_view etag);

// The readers of an API's record kinds, by the pattern of the record's path. Filled while routes are
// registered, read only after.
class RecordReaders {
 public:
  void add(std::string pattern, Handler reader, EtagKind kind);
  struct Reader {
    Handler read;
    EtagKind kind = EtagKind::Plain;
  };
  // The reader of the records at `pattern`; nullptr when the kind has none.
  const Reader* find(std::string_view pattern) const;
  // The reader of the records made under `pattern` (a pattern `pattern` + "/{name}"), with the name
  // of its last segment in `param`; nullptr when there is none.
  const Reader* find_child(std::string_view pattern, std::string& param) const;

 private:
  std::map<std::string, Reader, std::less<>> readers_;
};

// A GET of one record that answers with its ETag.
Handler with_read_etag(Handler get, EtagKind kind);
// A PATCH, PUT or DELETE of the record at `pattern`: If-Match honoured and the ETag of the record as
// the change left it on a 2xx answer with a body, both under the record's lock. Without a reader for
// `pattern` (found when the request comes) the change runs as it is. `locks` may be null (a state a
// test built by hand): nothing is held then. With `world`, the change's journal rows are committed
// before the record is read for its ETag: readers show a record as committed.
Handler with_change_preconditions(std::shared_ptr<const RecordReaders> readers, std::string pattern,
                                  std::shared_ptr<RecordLocks> locks, Handler change,
                                  std::shared_ptr<ControlState> world = nullptr);
// A POST that makes a record under `pattern` (one whose kind has a reader at `pattern` + "/{name}"):
// its Idempotency-Key honoured (gateway/src/api/idempotency.hpp; none without `world`), and its 2xx
// answer given the ETag of the record it made (the answer's "id" read by the kind's reader). A POST
// under a pattern no kind reads at runs as it is.
Handler with_create_preconditions(std::shared_ptr<const RecordReaders> readers, std::string pattern,
                                  std::shared_ptr<RecordLocks> locks, std::shared_ptr<ControlState> world,
                                  Handler create);

}  // namespace qv::gateway::api
