#pragma once
// The writer's earlier sessions that the server may still run. Internal to the PostgreSQL backend.
//
// A path that went silent leaves the server holding the writer's session, its open transaction,
// the row locks it took and the database's lock, for as long as the server's own keepalives take.
// Each session the writer's connection leaves behind is remembered (the last few) and, once a new
// connection is open, ended: then what it held is let go and what became of its transaction is final.

#include <vector>

#include "memory/pg_session.hpp"

namespace qv::memory::pg {

class Orphans {
 public:
  explicit Orphans(Session& session) : session_(session) {}

  // Remembers a session the connection left behind.
  void remember(const Backend& b);
  // Ends every remembered session the server still runs, on the open connection, waiting a moment
  // for each to end; those that have not ended by then are kept for the next call. Stops early when
  // the connection fails too.
  void end();
  bool any() const { return !sessions_.empty(); }
  // Whether the server process `pid` runs one of the remembered sessions.
  bool includes(int pid) const;

 private:
  Session& session_;
  std::vector<Backend> sessions_;
};

}  // namespace qv::memory::pg
