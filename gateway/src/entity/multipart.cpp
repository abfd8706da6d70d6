/*
 * Splits a multipart/form-data body into its parts, one per call. The boundary comes from
 * multipart_boundary, the reader is built with it, and next is called until it returns an empty
 * optional or an error. The reader walks forward through the body with one position, which rests
 * just behind a delimiter between calls. An error is final for that reader. The header parser
 * serves the content type, the part headers and the charset lookup of multipart_part_text, which
 * turns a part's bytes into UTF-8.
 */
#include "gateway/src/entity/multipart.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace qv::gateway {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Parameters of a header value ("form-data; name=\"a\"; filename=\"b\""), keys lower-cased. Values
// may be tokens or quoted strings with backslash escapes. Returns false on an unterminated quote.
struct Params {
  std::string value;  // the part before the first ';'
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

bool parse_params(std::string_view header, Params& out) {
  size_t i = header.find(';');
  out.value = ascii_lower(trim(header.substr(0, i)));
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const size_t eq = header.find('=', i);
    const size_t semi = header.find(';', i);
    // A piece with no "=" before the next ';' is skipped: in "form-data; x; name=a" only name is
    // kept.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string key = ascii_lower(trim(header.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < header.size() && (header[j] == ' ' || header[j] == '\t')) ++j;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      ++j;
      bool closed = false;
      while (j < header.size()) {
        char c = header[j++];
        // Inside quotes a ';' is plain content, and a backslash takes the next character as it is:
        // "a;\"b" gives a;"b.
        if (c == '\\' && j < header.size()) {
          value += header[j++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
      i = header.find(';', j);
    } else {
      const size_t end = header.find(';', j);
      value = std::string(
          trim(header.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// RFC 5987 "charset'lang'percent-encoded"; only UTF-8 (and ASCII) values are taken.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const auto charset = ascii_lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    // The value utf-8''na%C3%AFve.txt gives the bytes of "naïve.txt". A '%' with fewer than two
    // characters after it is copied as it stands; one followed by two that are not both hex digits
    // rejects the whole value.
    if (v[i] == '%' && i + 2 < v.size()) {
      const int h = hex_digit_value(v[i + 1]), l = hex_digit_value(v[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> multipart_boundary(std::string_view content_type) {
  Params p;
  if (!parse_params(content_type, p)) return fail("malformed content type");
  if (p.value != "multipart/form-data") return fail("expected multipart/form-data, got `{}`", p.value);
  const auto* b = p.get("boundary");
  if (!b || b->empty()) return fail("multipart body without a boundary");
  if (b->size() > 70) return fail("multipart boundary longer than 70 characters");
  return *b;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary, size_t budget)
    : body_(body), delimiter_("--" + boundary), budget_(budget) {}

Result<std::optional<MultipartPart>> MultipartReader::next() {
  // Tested before done_, since a body refused for its size at the closing delimiter has both flags
  // set and must keep failing.
  if (failed_) return fail("multipart body already failed");
  if (done_) return std::optional<MultipartPart>{};
  auto refuse = [&](std::string message) -> Result<std::optional<MultipartPart>> {
    failed_ = true;
    return fail("{}", message);
  };
  if (!started_) {
    // The first delimiter may follow a preamble; it then starts on a line of its own.
    size_t at = 0;
    if (!body_.starts_with(delimiter_)) {
      at = body_.find("\r\n" + delimiter_);
      if (at == std::string_view::npos) return refuse("multipart body without its first boundary");
      at += 2;
    }
    pos_ = at + delimiter_.size();
    started_ = true;
  }
  // After a delimiter: "--" closes the body, otherwise optional blanks then CRLF open a part.
  auto after_delimiter = [&]() -> int {  // 1 = part follows, 0 = closed, -1 = malformed
    if (body_.substr(pos_).starts_with("--")) return 0;
    while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_;
    if (!body_.substr(pos_).starts_with("\r\n")) return -1;
    pos_ += 2;
    return 1;
  };
  const int state = after_delimiter();
  if (state < 0) return refuse("malformed multipart boundary line");
  if (state == 0) {
    done_ = true;
    // Reading to the end takes in the epilogue too.
    if (body_.size() > budget_) return refuse("multipart body exceeds the size limit");
    return std::optional<MultipartPart>{};
  }

  // The search starts at the CRLF that ended the delimiter line, so a part with no headers matches
  // there at once, with an empty header block, instead of running on to a later blank line. It is
  // then refused for its missing Content-Disposition.
  const size_t headers_end = body_.find("\r\n\r\n", pos_ >= 2 ? pos_ - 2 : pos_);
  if (headers_end == std::string_view::npos) return refuse("multipart part without the end of its headers");
  if (headers_end + 4 > budget_) return refuse("multipart body exceeds the size limit");
  MultipartPart part;
  bool disposition_seen = false;
  std::string_view headers =
      headers_end + 2 > pos_ ? body_.substr(pos_, headers_end + 2 - pos_) : std::string_view{};
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("malformed multipart part header");
    const auto name = ascii_lower(trim(line.substr(0, colon)));
    const auto value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      Params p;
      if (!parse_params(value, p)) return refuse("malformed Content-Disposition");
      disposition_seen = true;
      if (const auto* n = p.get("name")) part.name = *n;
      // The extended name wins over the plain one, whatever their order in the header; if it
      // cannot be decoded, the plain one is used.
      if (const auto* f = p.get("filename*")) {
        if (auto decoded = decode_ext_value(*f)) part.filename = *decoded;
      }
      if (!part.filename) {
        if (const auto* f = p.get("filename")) part.filename = *f;
      }
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition_seen) return refuse("multipart part without Content-Disposition");

  const size_t data_start = headers_end + 4;
  // A delimiter counts only when "--" or the end of its line follows it; content may hold the
  // boundary text as the start of a longer line.
  const std::string marker = "\r\n" + delimiter_;
  // Starts two bytes early so that the CRLF ending the headers can also open the delimiter of an
  // empty part. With data_start at 200 the marker is then found at 198, and the length copied
  // below comes out as 0.
  size_t data_end = body_.find(marker, data_start - 2 >= pos_ ? data_start - 2 : data_start);
  // With the boundary "ab", a content line "--abc" is passed over, while "--ab--", or "--ab" and a
  // CRLF, ends the part.
  while (data_end != std::string_view::npos) {
    std::string_view after = body_.substr(data_end + marker.size());
    if (after.starts_with("--")) break;
    const auto blank = after.find_first_not_of(" \t");
    if (blank != std::string_view::npos && after.substr(blank).starts_with("\r\n")) break;
    data_end = body_.find(marker, data_end + 1);
  }
  if (data_end == std::string_view::npos) return refuse("multipart part without a closing boundary");
  // An empty part has its delimiter right after the blank line that ends its headers.
  const size_t end = data_end < data_start ? data_start : data_end;
  const size_t part_end = data_end + marker.size();
  // The budget is measured against the offset in the body, so it covers the preamble, the headers
  // and the earlier parts together. The check comes before the copy, so a part that goes past it
  // is not copied.
  if (part_end > budget_) return refuse("multipart body exceeds the size limit");
  part.data = std::string(body_.substr(data_start, end - data_start));
  // Leaves the rest of the delimiter line unread; the next call decides from it whether the body
  // closes or another part follows.
  pos_ = part_end;
  return std::optional<MultipartPart>(std::move(part));
}

std::string multipart_part_text(const MultipartPart& part) {
  std::string charset;
  if (part.content_type) {
    Params p;
    // A content type that cannot be parsed leaves charset empty, and the data is then read as
    // UTF-8.
    if (parse_params(*part.content_type, p)) {
      if (const auto* c = p.get("charset")) charset = ascii_lower(*c);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "l1") {
    std::string out;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test below.
    for (unsigned char c : part.data) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // The byte 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9, the two UTF-8 bytes of
        // "é".
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return lossy_utf8(part.data);
}

}  // namespace qv::gateway
