#pragma once
// Conversational memory: sessions, their messages, and free-text memories filed under an agent key
// with optional embeddings for nearest-neighbour recall. One store serves the whole process and may
// be called from any thread at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/conversation.hpp"
#include "common/result.hpp"
#include "memory/database.hpp"

namespace qv::memory {

class MemoryStore {
 public:
  virtual ~MemoryStore();

  // Creates or replaces the session's row. Scope, binding metadata and resolution reason are not kept.
  virtual boost::asio::awaitable<Status> upsert_session(const Session& session) = 0;
  // Every session, in the database's order; read back with the principal scope, an empty scope id
  // and the web channel. A stored time that is not RFC 3339 reads as now.
  virtual boost::asio::awaitable<Result<std::vector<Session>>> list_sessions() = 0;
  // Creates or replaces the message `message_id`, stamped with the current time.
  virtual boost::asio::awaitable<Status> save_message(std::string message_id, std::string session_id,
                                                      std::string role, std::string content) = 0;
  // The contents of the newest `limit` messages of the session, oldest first.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> get_session_history(std::string session_id,
                                                                                       uint64_t limit) = 0;
  // (role, content) of the newest `limit` messages of the session, oldest first.
  virtual boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>>
  get_session_messages(std::string session_id, uint64_t limit) = 0;
  // Adds a new memory under a fresh UUID; every call adds one.
  virtual boost::asio::awaitable<Status> save_memory(std::string agent_id, std::string content,
                                                     std::optional<std::vector<float>> embedding) = 0;
  // What `save_memory` without an embedding writes, as a step of a caller's transaction on `db`, so a
  // caller that keeps other rows of the same event keeps the memory in the same commit. Empty when
  // this store does not keep its memories on `db`: the caller then saves the memory apart.
  virtual std::function<Status(DbConnection&)> memory_step(const Database& db, std::string agent_id,
                                                           std::string content) const;
  // Deletes the session's messages; the session itself stays listed. Statement errors are returned.
  virtual boost::asio::awaitable<Status> delete_session(std::string session_id) = 0;
  // At most `limit` of the agent's memories that carry a vector, nearest first by cosine distance.
  // A zero limit or an empty query answers empty without touching the database.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> search_memories_semantic(
      std::string agent_id, std::vector<float> query, uint64_t limit) = 0;
  // The agent's newest `limit` memories, newest first, with or without a vector.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list_recent_memories(std::string agent_id,
                                                                                        uint64_t limit) = 0;
  // Deletes every memory of the agent. Statement errors are returned.
  virtual boost::asio::awaitable<Status> delete_memories_for_agent(std::string agent_id) = 0;
};

// The memory store over the shared database. Opening it defines its tables and loads every stored
// vector into the in-process index.
class SqlMemoryStore final : public MemoryStore {
 public:
  // Opens the database `url` names (see `open_database`; a trailing "/rpc" and trailing slashes are
  // dropped first) with its statements on `threads`, defines the memory tables and builds the vector
  // index.
  static boost::asio::awaitable<Result<std::shared_ptr<SqlMemoryStore>>> connect(std::string url,
                                                                                 DatabaseThreads threads);
  // The same over an already open database.
  static boost::asio::awaitable<Result<std::shared_ptr<SqlMemoryStore>>> open(std::shared_ptr<Database> db);

  // The connection every other store of the process shares.
  const std::shared_ptr<Database>& database() const;

  boost::asio::awaitable<Status> upsert_session(const Session& session) override;
  boost::asio::awaitable<Result<std::vector<Session>>> list_sessions() override;
  boost::asio::awaitable<Status> save_message(std::string message_id, std::string session_id,
                                              std::string role, std::string content) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> get_session_history(std::string session_id,
                                                                               uint64_t limit) override;
  boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> get_session_messages(
      std::string session_id, uint64_t limit) override;
  boost::asio::awaitable<Status> save_memory(std::string agent_id, std::string content,
                                             std::optional<std::vector<float>> embedding) override;
  std::function<Status(DbConnection&)> memory_step(const Database& db, std::string agent_id,
                                                   std::string content) const override;
  boost::asio::awaitable<Status> delete_session(std::string session_id) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> search_memories_semantic(std::string agent_id,
                                                                                    std::vector<float> query,
                                                                                    uint64_t limit) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_recent_memories(std::string agent_id,
                                                                                uint64_t limit) override;
  boost::asio::awaitable<Status> delete_memories_for_agent(std::string agent_id) override;

  ~SqlMemoryStore() override;

 private:
  struct Impl;
  explicit SqlMemoryStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The URL `connect` opens: trailing "/" removed (not those of "scheme://"), then a final "/rpc".
std::string memory_endpoint(std::string_view url);

}  // namespace qv::memory
