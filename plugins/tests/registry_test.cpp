/*
 * Checks how manifests are read from text, then how a folder of plug-ins is listed. The parsing
 * cases run through one table, while the listing cases build real folders in a temporary directory
 * and look at what comes back or which step failed.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugins/manifest.hpp"
#include "plugins/registry.hpp"
#include "testing/temp_dir.hpp"

namespace qv::plugins {
namespace {

// Writes `text` at `rel` under `dir`, making the folders on the way.
void put(const test::TempDir& dir, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories((dir.path() / rel).parent_path());
  dir.write(rel, text);
}

TEST(PluginManifest, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    bool ok;
    // "-" stands for an absent sha256, which the check below substitutes through value_or; a null
    // in the JSON counts as absent too.
    std::string expect;  // a part of the error, or the sha256 read
  };
  const Case cases[] = {
      {R"({"name":"a","version":"1","description":"d","wasm_url":"u","extra":[1]})", true, "-"},
      {R"({"name":"a","version":"1","description":"d","wasm_url":"u","sha256":null,"permissions":["x"]})",
       true, "-"},
      {R"({"name":"a","version":"1","description":"d","wasm_url":"u","sha256":"ab"})", true, "ab"},
      {R"(["a","1","d","u",[],"ab"])", true, "ab"},
      {R"({"name":"a","version":"1","description":"d"})", false, "wasm_url"},
      {R"({"name":"a","name":"b","version":"1","description":"d","wasm_url":"u"})", false, "name"},
      {R"({"name":1,"version":"1","description":"d","wasm_url":"u"})", false, "name"},
      {R"(["a","1","d","u",[]])", false, "6"},
      {R"({"name":"a","version":"1","description":"d","wasm_url":"u"} x)", false, ""},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : " " + m.error().joined());
    if (m) {
      EXPECT_EQ(m->name, "a");
      EXPECT_EQ(m->sha256.value_or("-"), c.expect);
    } else {
      // An empty `expect` is found in any message, so that case only asks for a failure.
      EXPECT_NE(m.error().joined().find(c.expect), std::string::npos) << m.error().joined();
    }
  }
}

TEST(PluginRegistry, ListsFoldersWithManifests) {
  test::TempDir dir;
  put(dir, "one/manifest.json", R"({"name":"one","version":"1","description":"d","wasm_url":"u"})");
  put(dir, "two/manifest.json", R"({"name":"two","version":"1","description":"d","wasm_url":"u"})");
  // A sub-folder without a manifest and a file beside the folders are passed over without an
  // error.
  put(dir, "empty/readme.txt", "no manifest here");
  put(dir, "loose.json", "{}");
  auto listed = PluginRegistry(dir.path()).list_installed();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The folder may list its entries in any order, so the names are only required to differ.
  EXPECT_NE((*listed)[0].name, (*listed)[1].name);

  EXPECT_TRUE(PluginRegistry(dir.path() / "missing").list_installed().value().empty());
  EXPECT_TRUE(PluginRegistry(dir.path() / "loose.json").list_installed().value().empty());
}

TEST(PluginRegistry, OneBadManifestFailsTheListing) {
  test::TempDir dir;
  put(dir, "good/manifest.json", R"({"name":"good","version":"1","description":"d","wasm_url":"u"})");
  // This manifest lacks wasm_url. The good one beside it does not save the listing, whichever of
  // the two is read first.
  put(dir, "bad/manifest.json", R"({"name":"bad","version":"1","description":"d"})");
  auto listed = PluginRegistry(dir.path()).list_installed();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "parse manifest.json");

  test::TempDir binary;
  // The byte 0xff cannot occur in UTF-8, so the text is refused before parsing and the error names
  // the reading step.
  put(binary, "p/manifest.json", std::string("{\"name\":\"\xff\"}"));
  EXPECT_EQ(PluginRegistry(binary.path()).list_installed().error().message(), "read manifest.json");
}

}  // namespace
}  // namespace qv::plugins
