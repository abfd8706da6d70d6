#pragma once
// In-process cosine nearest-neighbour index over embeddings, partitioned by a group key (an agent id,
// a director id) so a search only ever ranks its own group's vectors. Groups are ranked exactly
// (a scan of 10,000 vectors of 1536 floats takes milliseconds, and building a graph of them takes
// far longer); a group that grows past `exact_limit` gets an HNSW graph. Thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::memory {

struct Neighbour {
  std::string id;
  float distance;  // cosine distance, 0 (same direction) to 2 (opposite)
};

class VectorIndex {
 public:
  explicit VectorIndex(size_t exact_limit = 16384);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Adds (or replaces) the vector of `id` in `group`. Empty vectors are not indexed.
  void add(const std::string& group, const std::string& id, const std::vector<float>& vector);
  // Forgets every vector of `group`.
  void remove_group(const std::string& group);
  // At most `k` vectors of `group` with the query's dimension, nearest first.
  std::vector<Neighbour> nearest(const std::string& group, const std::vector<float>& query, size_t k) const;
  // The number of vectors in `group` (any dimension).
  size_t size(const std::string& group) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::memory
