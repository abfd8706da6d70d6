/*
 * These tests drive the multipart form reader over bodies built in memory with the fixed boundary
 * BOUND. One helper frames each part, and another pulls parts from a reader until it reports the
 * end or an error, so a test sees either the whole list or the first failure. Separate cases cover
 * taking the boundary from a content type, the byte budget, and turning a part's bytes into UTF-8
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/entity/multipart.hpp"

namespace qv::gateway {
namespace {

// The CRLF after the data belongs to the next delimiter, so a reader must not return it as
// content. The last header must come without its own CRLF, since the blank line is added here.
std::string part(std::string_view headers, std::string_view data) {
  return "--BOUND\r\n" + std::string(headers) + "\r\n\r\n" + std::string(data) + "\r\n";
}
constexpr std::string_view kEnd = "--BOUND--\r\n";

// Each step has two layers: a failed result is an error, while a successful but empty one means
// the closing delimiter was reached. Parts read before an error are dropped.
Result<std::vector<MultipartPart>> read_all(std::string_view body, size_t budget = kUploadBodyLimit) {
  MultipartReader reader(body, "BOUND", budget);
  std::vector<MultipartPart> parts;
  while (true) {
    auto next = reader.next();
    if (!next) return tl::unexpected(next.error());
    if (!*next) return parts;
    parts.push_back(std::move(**next));
  }
}

TEST(MultipartBoundary, FromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b;c\"").value(), "a b;c");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
  // RFC 2046 allows a boundary at most 70 characters, so 71 is one too many.
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}

TEST(MultipartReader, PartsNamesFileNamesAndContent) {
  const std::string body =
      "preamble\r\n" + part("Content-Disposition: form-data; name=\"session_id\"", "  s1 ") +
      part(
          "content-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"\r\nContent-Type: "
          "text/plain",
          "line1\r\n--BOUNDARY-not-quite\r\nline3") +
      part("Content-Disposition: form-data; name=\"file\"; filename=\"\"", "") +
      part(
          "Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC.bin; filename=\"e.bin\"",
          std::string("\0\x01", 2)) +
      std::string(kEnd) + "epilogue";
  auto parts = read_all(body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "session_id");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].data, "  s1 ");
  EXPECT_EQ((*parts)[1].filename, "a \"q\".txt");
  EXPECT_EQ((*parts)[1].content_type, "text/plain");
  EXPECT_EQ((*parts)[1].data, "line1\r\n--BOUNDARY-not-quite\r\nline3");
  // An empty file name is still present, unlike the missing one of the first part.
  EXPECT_EQ((*parts)[2].filename, "");
  EXPECT_EQ((*parts)[2].data, "");
  // The extended filename* form wins over the plain filename, and its percent escapes become raw
  // UTF-8 bytes.
  EXPECT_EQ((*parts)[3].filename, "\xE2\x82\xAC.bin");
  EXPECT_EQ((*parts)[3].data, std::string("\0\x01", 2));
}

TEST(MultipartReader, MalformedBodiesFail) {
  const std::string ok = part("Content-Disposition: form-data; name=\"a\"", "x");
  const std::string cases[] = {
      "",
      "no boundary at all",
      ok,                                                                           // never closed
      "--BOUND\r\nContent-Disposition: form-data; name=\"a\"\r\nx\r\n--BOUND--",    // headers never end
      "--BOUND\r\nX-Other: 1\r\n\r\nx\r\n--BOUND--",                                // no disposition
      "--BOUND\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--BOUND--",  // open quote
      "--BOUNDjunk\r\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(read_all(c)) << c;
}

TEST(MultipartReader, BudgetCountsTheBytesReadSoFar) {
  const std::string body =
      part("Content-Disposition: form-data; name=\"file\"; filename=\"a\"", "0123456789") +
      part("Content-Disposition: form-data; name=\"b\"", "tail") + std::string(kEnd);
  EXPECT_TRUE(read_all(body, body.size()));
  auto over = read_all(body, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("size limit"), std::string::npos);

  // A reader that stops after the first part is not charged for what follows it.
  const size_t first_part_end = body.find("--BOUND", 1) + std::string_view("--BOUND").size();
  // The first part takes 82 bytes and the next "--BOUND" 7, so a budget of 89 suffices and 88
  // fails: finding a part's end means reading the delimiter after it.
  MultipartReader reader(body, "BOUND", first_part_end);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((**first).data, "0123456789");
  MultipartReader tight(body, "BOUND", first_part_end - 1);
  EXPECT_FALSE(tight.next());
}

TEST(MultipartText, DecodesByDeclaredCharset) {
  MultipartPart p;
  p.data = "caf\xE9";
  p.content_type = "text/plain; charset=ISO-8859-1";
  EXPECT_EQ(multipart_part_text(p), "caf\xC3\xA9");
  p.content_type = "text/plain; charset=klingon";
  // With an unknown charset the bytes are read as UTF-8, where a lone E9 is invalid and becomes
  // U+FFFD.
  EXPECT_EQ(multipart_part_text(p), "caf\xEF\xBF\xBD");
  p.content_type.reset();
  p.data = "caf\xC3\xA9";
  EXPECT_EQ(multipart_part_text(p), "caf\xC3\xA9");
}

}  // namespace
}  // namespace qv::gateway
