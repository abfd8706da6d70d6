#include "gateway/src/state/control_state_snapshot.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.hpp"
#include "gateway/src/state/control_state_snapshot_fields.hpp"

namespace qv::gateway {
namespace {

// A structural scan of JSON text: where values begin and end, never what they hold. It finds the big
// lists of a snapshot so that their records can be decoded on several threads; anything it does not
// understand sends the caller back to the one-pass decoder, which also words every error.
constexpr size_t kNone = std::string_view::npos;

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

size_t string_end(std::string_view t, size_t i) {  // t[i] is the opening quote
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return kNone;
}

size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    for (size_t j = i; j < t.size();) {
      const char c = t[j];
      if (c == '"') {
        j = string_end(t, j);
        if (j == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return kNone;
  }
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ' ' && t[j] != '\n' &&
         t[j] != '\r' && t[j] != '\t') {
    ++j;
  }
  return j == i ? kNone : j;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The value of each top-level member named `key`; empty when the text is not one object the scan
// can follow, or a key is written with escapes (it could then name a list twice).
std::vector<std::pair<std::string_view, Span>> top_members(std::string_view t) {
  std::vector<std::pair<std::string_view, Span>> out;
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return {};
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size()) {
    if (t[i] != '"') return {};
    const size_t key_end = string_end(t, i);
    if (key_end == kNone) return {};
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) return {};
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return {};
    i = skip_space(t, i + 1);
    const size_t end = value_end(t, i);
    if (end == kNone) return {};
    out.push_back({key, {i, end}});
    i = skip_space(t, end);
    if (i < t.size() && t[i] == '}') return out;
    if (i >= t.size() || t[i] != ',') return {};
    i = skip_space(t, i + 1);
  }
  return {};
}

// The elements of the array at `array`; none when it is not an array the scan can follow.
std::optional<std::vector<Span>> elements(std::string_view t, Span array) {
  std::vector<Span> out;
  if (t[array.begin] != '[') return std::nullopt;
  size_t i = skip_space(t, array.begin + 1);
  if (i < array.end && t[i] == ']') return out;
  while (i < array.end) {
    const size_t end = value_end(t, i);
    if (end == kNone || end > array.end) return std::nullopt;
    out.push_back({i, end});
    i = skip_space(t, end);
    if (i < array.end && t[i] == ']') return out;
    if (i >= array.end || t[i] != ',') return std::nullopt;
    i = skip_space(t, i + 1);
  }
  return std::nullopt;
}

// Lists shorter than this are decoded with the rest of the document.
constexpr size_t kParallelFrom = 4096;

// Decodes the records of one list on `parts` threads, each into its own place of `out`, so no record
// is moved after it is read; false when any record fails.
template <class T>
bool decode_slices(std::string_view t, const std::vector<Span>& items, size_t parts, std::vector<T>& out) {
  out.clear();
  out.resize(items.size());
  std::vector<char> ok(parts, 1);
  std::vector<std::thread> workers;
  const size_t per = (items.size() + parts - 1) / parts;
  for (size_t p = 0; p < parts; ++p) {
    const size_t first = p * per;
    const size_t last = std::min(items.size(), first + per);
    if (first >= last) break;
    workers.emplace_back([&, p, first, last] {
      for (size_t i = first; i < last; ++i) {
        json::JsonReader reader(t.substr(items[i].begin, items[i].end - items[i].begin));
        if (!json::read(reader, out[i]) || !reader.finish()) {
          ok[p] = 0;
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

}  // namespace

std::string snapshot_to_json(const ControlStateSnapshot& snapshot, bool pretty) {
  return pretty ? json::to_json_pretty(snapshot) : json::to_json(snapshot);
}

Result<ControlStateSnapshot> snapshot_from_json(std::string_view text) {
  // A large world is mostly its tasks and captures: their records are decoded on several threads
  // while the rest of the document is decoded here. Anything unexpected falls back to the one-pass
  // decoder, so errors read the same either way.
  const size_t threads = std::clamp<size_t>(usable_cores(), 1, 8);
  const auto members =
      threads > 1 && text.size() > (1u << 20) ? top_members(text) : decltype(top_members(text)){};
  std::optional<std::vector<Span>> tasks, captures;
  Span tasks_at, captures_at;
  for (const auto& [key, span] : members) {
    if (key != "tasks" && key != "raw_captures") continue;
    auto& list = key == "tasks" ? tasks : captures;
    if (list) return json::from_json<ControlStateSnapshot>(text);  // named twice: let the decoder judge
    list = elements(text, span);
    if (!list) return json::from_json<ControlStateSnapshot>(text);
    (key == "tasks" ? tasks_at : captures_at) = span;
  }
  const bool split_tasks = tasks && tasks->size() >= kParallelFrom;
  const bool split_captures = captures && captures->size() >= kParallelFrom;
  if (!split_tasks && !split_captures) return json::from_json<ControlStateSnapshot>(text);

  // The document with the split lists left empty, in the order they stand.
  std::string rest;
  rest.reserve(text.size() - (split_tasks ? tasks_at.end - tasks_at.begin : 0) -
               (split_captures ? captures_at.end - captures_at.begin : 0) + 4);
  std::vector<Span> cut;
  if (split_tasks) cut.push_back(tasks_at);
  if (split_captures) cut.push_back(captures_at);
  std::sort(cut.begin(), cut.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  size_t from = 0;
  for (const Span& c : cut) {
    rest.append(text.substr(from, c.begin - from));
    rest.append("[]");
    from = c.end;
  }
  rest.append(text.substr(from));

  std::vector<Task> task_list;
  std::vector<RawCapture> capture_list;
  bool tasks_ok = true;
  bool captures_ok = true;
  std::thread lists([&] {
    if (split_tasks) tasks_ok = decode_slices(text, *tasks, threads, task_list);
    if (split_captures) captures_ok = decode_slices(text, *captures, threads, capture_list);
  });
  auto snapshot = json::from_json<ControlStateSnapshot>(rest);
  lists.join();
  if (!snapshot || !tasks_ok || !captures_ok) return json::from_json<ControlStateSnapshot>(text);
  if (split_tasks) snapshot->tasks = std::move(task_list);
  if (split_captures) snapshot->raw_captures = std::move(capture_list);
  return snapshot;
}

}  // namespace qv::gateway

QV_JSON_RECORD_CODEC(qv::gateway::ControlStateSnapshot)
