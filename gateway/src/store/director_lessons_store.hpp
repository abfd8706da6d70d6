#pragma once
// Director lessons in table `director_lessons`: the lesson's JSON (without its vector) beside the
// director id, the creation time and the embedding as little-endian floats. Recall ranks only the
// director's own lessons of one workspace, so a director with lessons there always gets its own back
// and never another workspace's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/state/director.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::memory {
class VectorIndex;
}

namespace qv::gateway {

class DirectorLessonsStore {
 public:
  explicit DirectorLessonsStore(std::shared_ptr<Database> db);
  ~DirectorLessonsStore();

  // Creates the table and its indexes, then loads the stored vectors into the recall index.
  boost::asio::awaitable<Status> init_schema();
  // Creates or replaces the lesson's row whole. Error: "append lesson <id>: <database error>".
  boost::asio::awaitable<Status> append_lesson(const DirectorLesson& lesson);
  // Sets the vector of an existing lesson and nothing else; a lesson deleted meanwhile stays
  // deleted. Error: "set lesson embedding <id>: <database error>".
  boost::asio::awaitable<Status> set_embedding(std::string lesson_id, std::vector<float> embedding);
  // Lessons without a vector, oldest first. Unreadable rows are skipped with a warning.
  // Error: "list lessons missing embeddings: <database error>".
  boost::asio::awaitable<Result<std::vector<DirectorLesson>>> list_missing_embeddings();
  // At most `limit` (capped at 256) lessons of the director learned in `workspace_id` (lessons
  // stored without a workspace count as "default"): nearest the query first when a query vector is
  // given and the director has embedded lessons there, then the newest of the rest; without a query,
  // newest first. Error: "recall lessons: <database error>".
  boost::asio::awaitable<Result<std::vector<DirectorLesson>>> recall_lessons(
      std::string director_id, std::string workspace_id, size_t limit,
      std::optional<std::vector<float>> query);
  // Every readable lesson of the director, in the database's order. Error: "list lessons: …".
  boost::asio::awaitable<Result<std::vector<DirectorLesson>>> list_for_director(std::string director_id);
  // A missing lesson is no error. Error: "delete lesson <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string lesson_id);

 private:
  // Rebuilds the director's part of the recall index from the table.
  boost::asio::awaitable<Status> reindex(std::string director_id, std::string workspace);

  std::shared_ptr<Database> db_;
  std::unique_ptr<memory::VectorIndex> index_;
};

}  // namespace qv::gateway
