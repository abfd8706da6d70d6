/*
 * Checks how entity documents and upload records are read from JSON, and the exact key order in
 * which the upload records are written. Accepted input is compared member by member or as a whole
 * string, while refused input goes through tables that look for a piece of the error message. Each
 * test builds its own input and shares nothing with the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/src/state/entity_document.hpp"
#include "gateway/src/state/uploads.hpp"

namespace qv::gateway {
namespace {

TEST(EntityDocRecord, ReadingRules) {
  const std::string req =
      R"("id":"d","entityId":"e","title":"T","content":"C","createdAt":"c","updatedAt":"u")";
  // `source` and `enabled` get their defaults because the keys are absent; the tables below show
  // that null does not stand in for absence. The extra `tags` key does not stop the reading.
  auto minimal = json::from_json<EntityDoc>("{" + req + R"(,"tags":["x"]})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->source, "manual");
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->url || minimal->embedding || minimal->created_by);

  auto with_vec = json::from_json<EntityDoc>("{" + req + R"(,"embedding":[1,0.5,-2],"enabled":false})");
  ASSERT_TRUE(with_vec);
  // These three values are exact in binary floating point, so comparing floats with == is sound
  // here.
  EXPECT_EQ(*with_vec->embedding, (std::vector<float>{1.0f, 0.5f, -2.0f}));
  EXPECT_FALSE(with_vec->enabled);
  // An empty embedding is present but has no elements, and differs from a null one, which leaves
  // the optional unset.
  EXPECT_TRUE(json::from_json<EntityDoc>("{" + req + R"(,"embedding":[]})")->embedding->empty());
  EXPECT_FALSE(json::from_json<EntityDoc>("{" + req + R"(,"embedding":null})")->embedding.has_value());

  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {"{" + req + R"(,"enabled":null})", "enabled: invalid type"},
      {"{" + req + R"(,"enabled":1})", "enabled: invalid type"},
      {"{" + req + R"(,"source":null})", "source: invalid type"},
      {"{" + req + R"(,"embedding":["1"]})", "embedding[0]: invalid type"},
      {R"({"id":"d","entityId":"e","title":"T","createdAt":"c"})", "missing field `content`"},
      {"7", "struct EntityDoc"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<EntityDoc>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// The input lists its keys in reverse and adds `workspace_id`; the whole-string comparison proves
// both the fixed order of the output and that the extra key is dropped.
TEST(UploadRecords, KeyOrderAndRequiredKeys) {
  auto file = json::from_json<UploadedEntityFile>(
      R"({"path":"/p","uploaded_at":"t","size_bytes":0,"content_type":"c","filename":"f","entity_id":"e","id":"i",)"
      R"("workspace_id":"w"})");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(
      json::to_json(*file),
      R"({"id":"i","entity_id":"e","filename":"f","content_type":"c","size_bytes":0,"uploaded_at":"t","path":"/p"})");
  // The size is 2^64 - 1, the largest uint64 value. Passing it through a double on the way would
  // round it and break both checks below. The initializer is positional, so reordering the
  // struct's members changes what this line means.
  ChatAttachment att{"i", "f", "c", 18446744073709551615u, "default", "t", "/p"};
  EXPECT_EQ(
      json::to_json(att),
      R"({"id":"i","filename":"f","content_type":"c","size_bytes":18446744073709551615,"session_id":"default",)"
      R"("uploaded_at":"t","path":"/p"})");
  EXPECT_EQ(json::from_json<ChatAttachment>(json::to_json(att)).value(), att);

  // Leaves out `size_bytes` and `path`, which the rows add as needed; a row testing the size must
  // supply `path` too, or it could fail for the wrong reason.
  const std::string all = R"("id":"i","entity_id":"e","filename":"f","content_type":"c","uploaded_at":"t")";
  struct Case {
    std::string in;
    const char* error;
  };
  // The spelling of a number counts, not only its value: 1e3 is a whole number but is refused as a
  // type, like 1.5. A plain integer out of range, such as -1, is an invalid value instead.
  const Case cases[] = {
      {"{" + all + R"(,"size_bytes":1})", "missing field `path`"},
      {R"({"entity_id":"e"})", "missing field `id`"},
      {"{" + all + R"(,"path":"/p","size_bytes":-1})", "size_bytes: invalid value"},
      {"{" + all + R"(,"path":"/p","size_bytes":1.5})", "size_bytes: invalid type"},
      {"{" + all + R"(,"path":"/p","size_bytes":1e3})", "size_bytes: invalid type"},
      {"{" + all + R"(,"path":"/p","size_bytes":"1"})", "size_bytes: invalid type"},
      {"{" + all + R"(,"path":"/p","size_bytes":null})", "size_bytes: invalid type"},
      {"{" + all + R"(,"path":"/p","size_bytes":1,"id":"i"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<UploadedEntityFile>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qv::gateway
