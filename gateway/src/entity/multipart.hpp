#pragma once
// Reader of multipart/form-data bodies (RFC 7578), part by part, under a byte budget: a part whose
// end lies beyond the budget fails before anything of it is handed out, so a caller that stops after
// the part it needs never pays for the bytes behind it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::gateway {

// The request-body limit of the upload routes: 2 MiB for the whole multipart body.
inline constexpr size_t kUploadBodyLimit = 2 * 1024 * 1024;

struct MultipartPart {
  std::string name;                     // the form field name; empty when the part names none
  std::optional<std::string> filename;  // none when the part carries no file name at all
  std::optional<std::string> content_type;
  std::string data;
};

// The boundary of a "multipart/form-data; boundary=…" content type; fails for any other type or a
// missing or over-long boundary.
Result<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  // `body` must outlive the reader. `budget` bounds the bytes read from the body's start.
  MultipartReader(std::string_view body, std::string boundary, size_t budget = kUploadBodyLimit);

  // The next part, or none after the closing delimiter. Fails on a malformed body and when the part
  // would end beyond the budget; after a failure every call fails.
  Result<std::optional<MultipartPart>> next();

 private:
  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  size_t budget_;
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
};

// The part's content as UTF-8 text, decoded by the charset its content type declares (UTF-8, ASCII
// and ISO-8859-1 are known; any other or none counts as UTF-8, invalid bytes replaced).
std::string multipart_part_text(const MultipartPart& part);

}  // namespace qv::gateway
