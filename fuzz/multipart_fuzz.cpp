// The multipart form reader of the upload routes. The input is a Content-Type line and the body after
// it. Every body is read twice, with the whole budget and with half of it: a smaller budget may stop
// the reading sooner but never changes a part it hands out, which is what lets a caller stop after the
// part it needs.

#include <string>
#include <vector>

#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gateway/src/entity/multipart.hpp"

namespace {

using qv::fuzz::require;
using qv::gateway::MultipartPart;
using qv::gateway::MultipartReader;

bool same(const MultipartPart& a, const MultipartPart& b) {
  return a.name == b.name && a.filename == b.filename && a.content_type == b.content_type && a.data == b.data;
}

struct Reading {
  std::vector<MultipartPart> parts;
  bool failed = false;
};

Reading read_all(std::string_view body, const std::string& boundary, size_t budget) {
  MultipartReader reader(body, boundary, budget);
  Reading out;
  // Each part takes at least its delimiter, so a body holds fewer parts than bytes.
  for (size_t i = 0; i <= body.size() + 1; ++i) {
    auto next = reader.next();
    if (!next) {
      out.failed = true;
      require(!reader.next().has_value(), "the reader goes on after a failure");
      return out;
    }
    if (!*next) return out;
    out.parts.push_back(std::move(**next));
  }
  qv::fuzz::broken("the reader hands out more parts than the body has bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  auto boundary = qv::gateway::multipart_boundary(input.substr(0, eol));
  if (!boundary) return 0;
  require(!boundary->empty() && boundary->size() <= 70, "a boundary out of its length", *boundary);
  const std::string_view body = input.substr(eol + 1);

  const Reading whole = read_all(body, *boundary, body.size());
  for (const auto& part : whole.parts) {
    require(qv::is_valid_utf8(qv::gateway::multipart_part_text(part)), "a part's text is not UTF-8");
  }
  const Reading half = read_all(body, *boundary, body.size() / 2);
  require(half.parts.size() <= whole.parts.size(), "a smaller budget reads more parts");
  for (size_t i = 0; i < half.parts.size(); ++i) {
    require(same(half.parts[i], whole.parts[i]), "a smaller budget changes a part");
  }
  if (!whole.failed && half.parts.size() < whole.parts.size()) {
    require(half.failed, "a smaller budget ends the body early without failing");
  }
  return 0;
}
