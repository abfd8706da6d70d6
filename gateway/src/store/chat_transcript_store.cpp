/*
 * Stores each conversation as one summary row plus numbered turn rows, and reads them back as
 * pages, whole conversations or a recent-activity scan. append_exchange does the writing: in one
 * transaction it looks up the conversation, opens or updates its row and adds two turns, so
 * turn_count also tells which number the next turn gets. The readers share kSummaryColumns and
 * summary_of, so the column list and the row reader have to change together. The tables come from
 * init_schema, which has to succeed before the other calls. Database errors are passed on with a
 * prefix naming the operation.
 */
#include "gateway/src/store/chat_transcript_store.hpp"

#include <limits>

#include "common/unicode.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// summary_of reads these columns by position, 0 to 5, and active_since adds two more that it reads
// at 6 and 7. A column inserted here moves all the positions after it.
constexpr const char* kSummaryColumns = "id, entity_id, title, created_at, updated_at, turn_count";

// The first line of the message, cut to the title's length at a character boundary.
std::string title_of(std::string_view message) {
  // Trimming comes before the search for a line feed, so a message that starts with blank lines
  // still gets its first written line as title: "\n\nHello\nworld" gives "Hello". The second trim
  // drops blanks left in front of the line feed. A message of blanks alone gives an empty title.
  std::string_view text = trim_unicode(message);
  if (auto end = text.find('\n'); end != std::string_view::npos) text = trim_unicode(text.substr(0, end));
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them makes `chars` count code
    // points and means that a cut falls only on the first byte of a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The count is compared before it is raised, so a text of exactly 80 characters is returned
    // whole. The 81st triggers the cut, which keeps the 80 before it and adds an ellipsis (three
    // bytes in UTF-8), 81 characters in all.
    if (chars++ == kChatTitleChars) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
  }
  return std::string(text);
}

// SQL integers are signed 64-bit. A plain cast would turn the largest uint64_t into -1, so larger
// values are held at the int64_t maximum instead.
int64_t as_sql_count(uint64_t n) {
  constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > most ? most : n);
}

std::optional<ChatConversationSummary> summary_of(const DbRow& row) {
  const std::string* id = row.text(0);
  const std::string* title = row.text(2);
  const std::string* created = row.text(3);
  const std::string* updated = row.text(4);
  auto turns = row.integer(5);
  // entity_id is the one column that may be null, so it is not tested here. If another is null or
  // of an unexpected type, the whole row counts as unreadable, and the caller decides whether to
  // skip it or fail.
  if (!id || !title || !created || !updated || !turns) return std::nullopt;
  ChatConversationSummary s{*id, std::nullopt, *title, *created, *updated, *turns};
  if (const std::string* entity = row.text(1)) s.entity_id = *entity;
  return s;
}

}  // namespace

ChatTranscriptStore::ChatTranscriptStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> ChatTranscriptStore::init_schema() {
  // The index covers the filter and the leading sort column of `list`. In the turns table seq is
  // part of the primary key, so a second turn with the same number is refused and can't replace
  // the first.
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS chat_conversations (workspace_id TEXT NOT NULL, owner TEXT NOT NULL, "
      "id TEXT NOT NULL, entity_id TEXT, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT "
      "NULL, "
      "turn_count BIGINT NOT NULL, PRIMARY KEY (workspace_id, owner, id))",
      "CREATE INDEX IF NOT EXISTS chat_conversations_recent_idx ON chat_conversations "
      "(workspace_id, owner, updated_at)",
      "CREATE TABLE IF NOT EXISTS chat_transcript_turns (workspace_id TEXT NOT NULL, owner TEXT NOT NULL, "
      "conversation_id TEXT NOT NULL, seq BIGINT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, "
      "at TEXT NOT NULL, PRIMARY KEY (workspace_id, owner, conversation_id, seq))"};
  co_return co_await memory::define_schema(*db_, "chat_transcripts", 1, std::move(statements),
                                           "ChatTranscriptStore");
}

asio::awaitable<Status> ChatTranscriptStore::append_exchange(
    ChatOwner owner, std::string conversation_id, std::optional<std::string> entity_id, std::string message,
    std::string reply, std::string at, CommitOn where, std::function<Status(memory::DbConnection&)> also) {
  // The lambda captures the parameters by reference. They live in this coroutine's frame, which
  // stays alive until the commit awaited below has finished.
  auto work = [&](memory::DbConnection& c) -> Status {
    auto found = c.query(
        "SELECT turn_count FROM chat_conversations WHERE workspace_id = $1 AND owner = $2 AND id = $3",
        {owner.workspace_id, owner.owner, conversation_id});
    if (!found) return tl::unexpected(found.error());
    // turn_count is the number of the last stored turn. A new conversation starts from 0 and its
    // turns get 1 and 2; one with turn_count 4 gets 5 and 6.
    int64_t seq = 0;
    if (found->empty()) {
      // turn_count is written as 2 at once because both turns follow in the same transaction. $6
      // fills both created_at and updated_at. The title is taken here, before the loop below moves
      // the message text away.
      auto made = c.execute(
          "INSERT INTO chat_conversations (workspace_id, owner, id, entity_id, title, created_at, "
          "updated_at, "
          "turn_count) VALUES ($1, $2, $3, $4, $5, $6, $6, 2)",
          {owner.workspace_id, owner.owner, conversation_id, memory::text_or_null(entity_id),
           title_of(message), at});
      if (!made) return tl::unexpected(made.error());
    } else {
      seq = found->front().integer(0).value_or(0);
      // Title and created_at keep their first values. entity_id is overwritten on each exchange,
      // so passing none clears the one stored before.
      auto moved = c.execute(
          "UPDATE chat_conversations SET entity_id = $4, updated_at = $5, turn_count = turn_count + 2 "
          "WHERE workspace_id = $1 AND owner = $2 AND id = $3",
          {owner.workspace_id, owner.owner, conversation_id, memory::text_or_null(entity_id), at});
      if (!moved) return tl::unexpected(moved.error());
    }
    constexpr const char* kTurn =
        "INSERT INTO chat_transcript_turns (workspace_id, owner, conversation_id, seq, role, content, at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)";
    // The message goes first and so gets the lower seq, the order in which `find` returns the
    // turns. Comparing addresses tells the two sides apart, even when their texts are equal.
    for (auto* side : {&message, &reply}) {
      const char* role = side == &message ? "user" : "assistant";
      auto put = c.execute(kTurn, {owner.workspace_id, owner.owner, conversation_id, ++seq, std::string(role),
                                   std::move(*side), at});
      if (!put) return tl::unexpected(put.error());
    }
    // The extra work comes last, when the conversation row and both turns are already written on
    // this connection. Its error becomes the result of the whole transaction.
    return also ? also(c) : Status{};
  };
  auto commit = where == CommitOn::Here ? db_->short_transaction(work) : db_->transaction(work);
  auto done = co_await std::move(commit);
  if (!done) co_return fail("append chat exchange {}: {}", conversation_id, done.error().joined());
  co_return Status{};
}

asio::awaitable<Result<ChatConversationPage>> ChatTranscriptStore::list(ChatOwner owner, uint64_t limit,
                                                                        uint64_t offset) {
  DbParams whose{owner.workspace_id, owner.owner};
  auto counted = co_await db_->query(
      "SELECT COUNT(*) FROM chat_conversations WHERE workspace_id = $1 AND owner = $2", std::move(whose));
  if (!counted) co_return fail("select chat conversations: {}", counted.error().joined());
  ChatConversationPage page;
  if (!counted->empty()) page.total = static_cast<uint64_t>(counted->front().integer(0).value_or(0));
  // The total is already known here, so a limit of 0 or an offset past the end answers with the
  // count and no items, without a second query.
  if (limit == 0 || offset >= page.total) co_return page;
  // The id breaks ties between conversations with the same updated_at. Without it their order
  // could differ between two queries, and a row could show up on two pages or on none.
  std::string sql = fmt::format(
      "SELECT {} FROM chat_conversations WHERE workspace_id = $1 AND owner = $2 "
      "ORDER BY updated_at DESC, id LIMIT $3 OFFSET $4",
      kSummaryColumns);
  DbParams params{owner.workspace_id, owner.owner, as_sql_count(limit), as_sql_count(offset)};
  auto rows = co_await db_->query(std::move(sql), std::move(params));
  if (!rows) co_return fail("select chat conversations: {}", rows.error().joined());
  page.items.reserve(rows->size());
  for (const auto& row : *rows) {
    // An unreadable row is left out but still counted in `total`, so a page can hold fewer items
    // than its limit and offset suggest.
    if (auto s = summary_of(row)) page.items.push_back(std::move(*s));
  }
  co_return page;
}

asio::awaitable<Result<std::optional<ChatConversation>>> ChatTranscriptStore::find(
    ChatOwner owner, std::string conversation_id) {
  std::string sql =
      fmt::format("SELECT {} FROM chat_conversations WHERE workspace_id = $1 AND owner = $2 AND id = $3",
                  kSummaryColumns);
  DbParams key{owner.workspace_id, owner.owner, conversation_id};
  // The key is copied here because the turns query needs it again; that query then takes it by
  // move.
  auto head = co_await db_->query(std::move(sql), key);
  if (!head) co_return fail("select chat conversation {}: {}", conversation_id, head.error().joined());
  if (head->empty()) co_return std::optional<ChatConversation>{};
  auto summary = summary_of(head->front());
  // `list` skips such a row, but here that would look like a conversation that does not exist, so
  // it is reported as an error.
  if (!summary) co_return fail("select chat conversation {}: unreadable row", conversation_id);
  auto rows = co_await db_->query(
      "SELECT role, content, at FROM chat_transcript_turns WHERE workspace_id = $1 AND owner = $2 "
      "AND conversation_id = $3 ORDER BY seq",
      std::move(key));
  if (!rows) co_return fail("select chat conversation {}: {}", conversation_id, rows.error().joined());
  ChatConversation out{std::move(*summary), {}};
  out.turns.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string* role = row.text(0);
    const std::string* content = row.text(1);
    const std::string* at = row.text(2);
    // A turn with a missing column is dropped without an error, so `turns` can be shorter than the
    // count in the summary.
    if (role && content && at) out.turns.push_back(ChatTranscriptTurn{*role, *content, *at});
  }
  co_return std::optional<ChatConversation>{std::move(out)};
}

asio::awaitable<Result<std::vector<std::pair<ChatOwner, ChatConversationSummary>>>>
ChatTranscriptStore::active_since(std::string since) {
  // updated_at is compared as text, which matches time order only while `since` has the same
  // fixed-width form as the stored values. A conversation updated exactly at `since` is included,
  // and the oldest activity comes first.
  std::string sql = fmt::format(
      "SELECT {}, workspace_id, owner FROM chat_conversations WHERE updated_at >= $1 ORDER BY updated_at, id",
      kSummaryColumns);
  DbParams from{since};
  auto rows = co_await db_->query(std::move(sql), std::move(from));
  if (!rows) co_return fail("select chat conversations active since {}: {}", since, rows.error().joined());
  std::vector<std::pair<ChatOwner, ChatConversationSummary>> out;
  for (const auto& row : *rows) {
    auto summary = summary_of(row);
    const std::string* workspace = row.text(6);
    const std::string* owner = row.text(7);
    if (summary && workspace && owner) out.emplace_back(ChatOwner{*workspace, *owner}, std::move(*summary));
  }
  co_return out;
}

}  // namespace qv::gateway
