/*
 * Keeps unit vectors in groups keyed by name and dimension, so a search meets only vectors as long
 * as its query. An added vector goes to the end of its group's flat array, and that position is
 * the label shared by the id list, the array and the graph. Once a group outgrows the limit, a
 * graph is built from the whole array and later additions go to both. Searches use the graph if
 * there is one and scan the array otherwise, with 1 minus the dot product as distance either way.
 * Changes take the mutex exclusively; searches and counts share it.
 */
#include "memory/vector_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qv::memory {
namespace {

// Vectors are stored unit length, so cosine distance is 1 - dot product. A zero vector stays zero
// and is at distance 1 from everything.
std::vector<float> normalised(const std::vector<float>& v) {
  double sum = 0;
  // Summed in double, since the square of a large float can overflow a float. For {3, 4} the sum
  // is 25, the factor 0.2 and the result {0.6, 0.8}.
  for (float x : v) sum += static_cast<double>(x) * x;
  std::vector<float> out(v);
  if (sum > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : out) x *= inv;
  }
  return out;
}

float dot(const float* a, const float* b, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The ids, labels and data grow together, so data holds ids.size() * dim floats and a label stays
// valid as long as its group. The graph points into space, which is therefore declared first and
// destroyed last.
struct Group {
  size_t dim = 0;
  std::vector<std::string> ids;  // label -> id
  std::unordered_map<std::string, size_t> labels;
  std::vector<float> data;  // label * dim, unit vectors
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;

  void build_graph() {
    space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(),
                                                              std::max<size_t>(ids.size() * 2, 1024), 16, 64);
    graph->setEf(128);
    for (size_t l = 0; l < ids.size(); ++l) graph->addPoint(&data[l * dim], l);
  }

  void put_in_graph(size_t label) {
    // The graph's capacity is fixed until resized, and adding a new label to a full one throws.
    if (graph->cur_element_count >= graph->max_elements_) graph->resizeIndex(graph->max_elements_ * 2);
    graph->addPoint(&data[label * dim], label);
  }
};

}  // namespace

struct VectorIndex::Impl {
  size_t exact_limit;
  mutable std::shared_mutex mutex;
  std::map<std::pair<std::string, size_t>, Group> groups;
};

VectorIndex::VectorIndex(size_t exact_limit) : impl_(std::make_unique<Impl>()) {
  impl_->exact_limit = exact_limit;
}
VectorIndex::~VectorIndex() = default;

void VectorIndex::add(const std::string& group, const std::string& id, const std::vector<float>& vector) {
  if (vector.empty()) return;
  auto unit = normalised(vector);
  std::unique_lock lock(impl_->mutex);
  auto& g = impl_->groups[{group, vector.size()}];
  g.dim = vector.size();
  if (auto it = g.labels.find(id); it != g.labels.end()) {
    std::copy(unit.begin(), unit.end(), g.data.begin() + static_cast<ptrdiff_t>(it->second * g.dim));
    if (g.graph) g.graph->addPoint(&g.data[it->second * g.dim], it->second);  // updates the point in place
    return;
  }
  size_t label = g.ids.size();
  g.ids.push_back(id);
  g.labels.emplace(id, label);
  g.data.insert(g.data.end(), unit.begin(), unit.end());
  if (g.graph) {
    g.put_in_graph(label);
  } else if (g.ids.size() > impl_->exact_limit) {
    g.build_graph();
  }
}

void VectorIndex::remove_group(const std::string& group) {
  std::unique_lock lock(impl_->mutex);
  std::erase_if(impl_->groups, [&](const auto& entry) { return entry.first.first == group; });
}

std::vector<Neighbour> VectorIndex::nearest(const std::string& group, const std::vector<float>& query,
                                            size_t k) const {
  if (k == 0 || query.empty()) return {};
  auto q = normalised(query);
  std::shared_lock lock(impl_->mutex);
  auto it = impl_->groups.find({group, query.size()});
  if (it == impl_->groups.end()) return {};
  const Group& g = it->second;
  std::vector<Neighbour> out;
  if (g.graph) {
    auto found = g.graph->searchKnnCloserFirst(q.data(), std::min(k, g.ids.size()));
    out.reserve(found.size());
    for (auto& [distance, label] : found) out.push_back({g.ids[label], distance});
    return out;
  }
  std::vector<std::pair<float, size_t>> ranked(g.ids.size());
  for (size_t l = 0; l < g.ids.size(); ++l) ranked[l] = {1.0f - dot(&g.data[l * g.dim], q.data(), g.dim), l};
  size_t n = std::min(k, ranked.size());
  // Pairs compare by distance, then label, so of equally distant vectors the one added first comes
  // first.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(n), ranked.end());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({g.ids[ranked[i].second], ranked[i].first});
  return out;
}

size_t VectorIndex::size(const std::string& group) const {
  std::shared_lock lock(impl_->mutex);
  size_t n = 0;
  for (const auto& [key, g] : impl_->groups)
    if (key.first == group) n += g.ids.size();
  return n;
}

}  // namespace qv::memory
