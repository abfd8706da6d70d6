// Where a capture belongs, read from its text and metadata against what entities declare: forge
// repository links, web hosts, the entity it is already attached to and the one the user has open.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/capture/route_suggestion.hpp"

namespace qv::gateway::capture {
namespace {

// Suggestions are checked end to end through suggest_route, then its two text steps,
// normalize_host and text_signals, are checked alone. The builders start from a bare entity and
// add one kind of evidence each, so a row's confidence can be traced to a single rule. The name is
// derived from the id, and the first table relies on that to check entity_name without a column
// for it.
Entity entity(std::string id) {
  Entity e;
  e.id = id;
  e.name = "Name of " + id;
  return e;
}

// The rows using this match on the last folder of the path: "/home/me/code/site" against the slug
// "acme/site" gives 0.7.
Entity with_path(std::string id, std::string path) {
  Entity e = entity(std::move(id));
  e.path = std::move(path);
  return e;
}

// The rows using this hold the full owner and repository inside the value, compared ignoring case,
// which gives 0.9 instead of the 0.7 of a bare folder name.
Entity with_repo(std::string id, std::string repo) {
  Entity e = entity(std::move(id));
  e.setup.repo_path = std::move(repo);
  return e;
}

Entity with_domain(std::string id, std::string domain) {
  Entity e = entity(std::move(id));
  e.domains = {std::move(domain)};
  return e;
}

// Attachment, metadata and source reference keep their defaults, so a row that needs one sets it
// on a named capture before the table is built.
RawCapture capture(std::string text) {
  RawCapture c;
  c.raw_text = std::move(text);
  return c;
}

// Rows show the ranking by confidence: attachment 1.0, slug inside a repository value 0.9, domain
// 0.85, matching folder name 0.7, selected entity 0.4. Between entities the higher value wins and
// a tie keeps the earlier one.
TEST(InterpretRouteSuggestion, PicksTheEntityByItsStrongestSignal) {
  struct Case {
    std::string name;
    RawCapture capture;
    std::vector<Entity> entities;
    std::optional<std::string> selected;
    std::optional<std::string> entity_id;  // none: no suggestion
    double confidence;
    std::vector<std::string> signals;
  };
  // The link would match the folder of entity "a" at 0.7, but the attachment to "b" decides first
  // and its signal is the sole one reported.
  RawCapture attached = capture("see https://github.com/acme/site");
  attached.entity_id = "b";
  // The id "gone" is absent from the row's entities, so the attachment yields nothing and the
  // selected entity answers at 0.4.
  RawCapture attached_elsewhere = capture("nothing here");
  attached_elsewhere.entity_id = "gone";
  RawCapture in_metadata = capture("fix the build");
  // The link sits under one metadata key while the other holds a number, which must be passed over
  // without losing the link. The slug still comes out as acme/site, lower-cased and without .git.
  in_metadata.metadata = Json{{"repoUrl", "https://github.com/Acme/Site.git"}, {"url", 7}};
  RawCapture in_source_ref = capture("a note");
  in_source_ref.source_ref = "https://shop.acme.io/cart";
  Entity resources = entity("r");
  resources.resources.push_back(EntityResource{});
  // With the trailing slash ignored the last folder is SITE, which equals the repository name
  // `site` regardless of case. The owner does not appear in the root, hence 0.7 and not 0.9.
  resources.resources.back().root = "/srv/Checkouts/SITE/";
  Entity primary = entity("p");
  primary.setup.primary_domain = "https://www.Acme.io/";

  // Two rows near the end guard edge cases. An owner-only GitHub link gives no signal, even for an
  // entity that declares github.com as its domain. An empty selected id selects nothing, although
  // the list holds an entity whose id is also empty.
  const std::vector<Case> cases = {
      {"already attached wins over any text",
       attached,
       {with_path("a", "/x/site"), entity("b")},
       std::nullopt,
       "b",
       1.0,
       {"capture.entity_id"}},
      {"an attachment to an entity not in the list is ignored",
       attached_elsewhere,
       {entity("a")},
       "a",
       "a",
       0.4,
       {"selected_entity"}},
      {"slug lower-cased, .git and full stop dropped, folder name matches",
       capture("Look at https://GitHub.com/Acme/Site.git."),
       {with_path("a", "/home/me/code/site")},
       std::nullopt,
       "a",
       0.7,
       {"github:acme/site"}},
      {"repository address contained in the repo path",
       capture("github.com/acme/site/pull/4"),
       {with_repo("a", "https://github.com/ACME/site")},
       std::nullopt,
       "a",
       0.9,
       {"github:acme/site"}},
      {"resource roots are repository fields too; trailing slashes ignored",
       capture("(github.com/acme/site)"),
       {resources},
       std::nullopt,
       "r",
       0.7,
       {"github:acme/site"}},
      {"a tie at 0.9 keeps the earlier entity",
       capture("github.com/acme/site"),
       {with_repo("first", "acme/site"), with_repo("second", "git@github.com:acme/site")},
       std::nullopt,
       "first",
       0.9,
       {"github:acme/site"}},
      {"0.7 loses to a later 0.85",
       capture("github.com/acme/site and docs.acme.io"),
       {with_path("folder", "/src/site"), with_domain("domain", "acme.io")},
       std::nullopt,
       "domain",
       0.85,
       {"domain:docs.acme.io"}},
      {"0.7 beats a later 0.7",
       capture("github.com/acme/site"),
       {with_path("one", "/src/site"), with_path("two", "/other/site")},
       std::nullopt,
       "one",
       0.7,
       {"github:acme/site"}},
      {"the forge rule at 0.7 hides the entity's own domain",
       capture("github.com/acme/site acme.io"),
       {[] {
         Entity e = with_path("both", "/src/site");
         // On its own this domain would score 0.85. Within one entity the repository match ends
         // the search, so the result stays at 0.7; the higher value wins just between different
         // entities.
         e.domains = {"acme.io"};
         return e;
       }()},
       std::nullopt,
       "both",
       0.7,
       {"github:acme/site"}},
      {"a subdomain matches, the text host is the signal",
       capture("order at https://shop.acme.io:8443/x?y"),
       {with_domain("a", "ACME.io")},
       std::nullopt,
       "a",
       0.85,
       {"domain:shop.acme.io"}},
      {"same letters without the dot do not match",
       capture("visit notacme.io"),
       {with_domain("a", "acme.io")},
       std::nullopt,
       std::nullopt,
       0.0,
       {}},
      {"primary domain counts",
       capture("mail me at bob@acme.io"),
       {primary},
       std::nullopt,
       "p",
       0.85,
       {"domain:acme.io"}},
      {"a link only in metadata counts",
       in_metadata,
       {with_path("a", "/code/site")},
       std::nullopt,
       "a",
       0.7,
       {"github:acme/site"}},
      {"source reference is part of the text",
       in_source_ref,
       {with_domain("a", "acme.io")},
       std::nullopt,
       "a",
       0.85,
       {"domain:shop.acme.io"}},
      {"owner without repository gives no slug and no host",
       capture("https://github.com/acme"),
       {with_path("a", "/acme"), with_domain("b", "github.com")},
       std::nullopt,
       std::nullopt,
       0.0,
       {}},
      {"selected entity in the list",
       capture("call mum"),
       {entity("a"), entity("b")},
       "b",
       "b",
       0.4,
       {"selected_entity"}},
      {"selected entity not in the list", capture("call mum"), {entity("a")}, "zzz", std::nullopt, 0.0, {}},
      {"empty selected id", capture("call mum"), {entity("")}, "", std::nullopt, 0.0, {}},
      {"no entities at all", capture("github.com/acme/site"), {}, "a", std::nullopt, 0.0, {}},
  };
  for (const auto& c : cases) {
    // Entity, confidence and signals are compared in every row, so a right entity reached through
    // the wrong rule still fails.
    const RouteSuggestion r = suggest_route(c.capture, c.entities, c.selected);
    EXPECT_EQ(r.entity_id, c.entity_id) << c.name;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.name;
    EXPECT_EQ(r.signals, c.signals) << c.name;
    // The expected id is dereferenced just when it is set. Otherwise the name must be absent too,
    // and the fixed fallback reason is expected.
    if (c.entity_id) {
      EXPECT_EQ(r.entity_name, "Name of " + *c.entity_id) << c.name;
    } else {
      EXPECT_EQ(r.entity_name, std::nullopt) << c.name;
      EXPECT_EQ(r.reason, "No routing signal found. Attach manually or leave in the inbox.") << c.name;
    }
  }
}

// Replaces the derived name, since "Name of a" would itself be the text searched for in name
// matching.
Entity named(std::string id, std::string name) {
  Entity e = entity(std::move(id));
  e.name = std::move(name);
  return e;
}

// A name match scores 0.5, above the 0.4 of the selected entity and below the 0.85 of a domain.
// When several names match, the longer one wins before list order is considered.
TEST(InterpretRouteSuggestion, TheEntitysNameInTheTextIsTheWeakestSignal) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Entity> entities;
    std::optional<std::string> selected;
    std::optional<std::string> entity_id;  // none: no suggestion
    double confidence;
  };
  // Names are matched as a run of whole words, ignoring case and the separators between them.
  // "ACME  garden-shop" reads as acme, garden, shop and matches "Acme Garden Shop", while
  // "acmegarden" is one word and does not match "Acme Garden".
  const std::vector<Case> cases = {
      {"the name, in any case and spacing",
       "Remind me to call the ACME  garden-shop supplier",
       {named("a", "Acme Garden Shop")},
       std::nullopt,
       "a",
       0.5},
      {"a name only part of a word does not count",
       "the acmegarden shop",
       {named("a", "Acme Garden")},
       std::nullopt,
       std::nullopt,
       0.0},
      {"words of the name out of order do not count",
       "the shop garden acme",
       {named("a", "Acme Garden Shop")},
       std::nullopt,
       std::nullopt,
       0.0},
      {"the longer of two names wins",
       "order for Acme Garden Shop",
       {named("short", "Acme"), named("long", "Acme Garden Shop"), named("other", "Acme Garden")},
       std::nullopt,
       "long",
       0.5},
      {"two names of one length keep the earlier",
       "Acme and Bolt",
       {named("a", "Acme"), named("b", "Bolt")},
       std::nullopt,
       "a",
       0.5},
      {"a name beats the selected entity",
       "pay Acme",
       {named("a", "Acme"), named("b", "Bee")},
       "b",
       "a",
       0.5},
      {"a domain beats a name",
       "Acme Garden order at shop.bolt.io",
       {named("a", "Acme Garden"),
        [] {
          Entity e = named("b", "Bolt");
          // The text names the first entity and holds a host under this domain, so both rules fire
          // and 0.85 beats 0.5 despite the later position.
          e.domains = {"bolt.io"};
          return e;
        }()},
       std::nullopt,
       "b",
       0.85},
      {"a name of fewer than three letters is not used",
       "go to Al later",
       {named("a", "Al")},
       std::nullopt,
       std::nullopt,
       0.0},
      {"letters of other scripts are words too",
       "Rappel : appeler Café Éloïse demain",
       {named("a", "café éloïse")},
       std::nullopt,
       "a",
       0.5},
  };
  for (const auto& c : cases) {
    const RouteSuggestion r = suggest_route(capture(c.text), c.entities, c.selected);
    EXPECT_EQ(r.entity_id, c.entity_id) << c.name;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.name;
  }
  // The table above leaves reason and signals unchecked, so one call covers them. Both carry the
  // entity's name as stored, not the folded form used for matching.
  const RouteSuggestion r =
      suggest_route(capture("call the Acme Garden Shop supplier"), {named("a", "Acme Garden Shop")});
  EXPECT_EQ(r.entity_name, "Acme Garden Shop");
  EXPECT_EQ(r.reason, "Text names the entity `Acme Garden Shop`.");
  EXPECT_EQ(r.signals, std::vector<std::string>{"name:Acme Garden Shop"});
}

TEST(InterpretRouteSuggestion, ReasonsNameTheSignal) {
  // A path without any slash counts as its own last folder, so "site" still matches the repository
  // name.
  EXPECT_EQ(suggest_route(capture("github.com/acme/site"), {with_path("a", "site")}).reason,
            "Text references GitHub repo `acme/site` for this entity.");
  EXPECT_EQ(suggest_route(capture("www.acme.io"), {with_domain("a", "acme.io")}).reason,
            "Text references `acme.io`, a domain for this entity.");
  RawCapture attached = capture("x");
  attached.entity_id = "a";
  EXPECT_EQ(suggest_route(attached, {entity("a")}).reason, "Capture is already attached to this entity.");
  EXPECT_EQ(suggest_route(capture("x"), {entity("a")}, "a").reason,
            "Using the currently selected entity as context.");
}

TEST(InterpretRouteSuggestion, HostsAreBareLowerCaseDomains) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://www.Shop.Example.com:8080/a/b?q=1#x", "shop.example.com"},
      {"user@mail.example.org", "mail.example.org"},
      {"notes.md", "notes.md"},
      {"..example.io..", "example.io"},
      {"localhost", std::nullopt},
      {"192.168.0.1", std::nullopt},
      {"example.c", std::nullopt},
      {"example.c0m", std::nullopt},
      {"exa_mple.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.text), c.host) << c.text;
}

// Order follows the text and not the alphabet: b/two stays ahead of a/one. Brackets, quotes and
// punctuation are trimmed first, so "acme.io;" and "ACME.io!" fold into one host. Repository links
// feed the slugs alone, and github.com is missing from the hosts.
TEST(InterpretRouteSuggestion, TextSignalsKeepFirstOccurrenceOrderWithoutRepeats) {
  const TextSignals s = text_signals(
      "see [github.com/b/two] and https://github.com/A/One, then acme.io; ACME.io! <docs.acme.io> 'x.org'");
  EXPECT_EQ(s.slugs, (std::vector<std::string>{"b/two", "a/one"}));
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"acme.io", "docs.acme.io", "x.org"}));
}

// Absent ids and names are written as null and absent signals as an empty array, so a reader finds
// the same five keys with or without a suggestion.
TEST(InterpretRouteSuggestion, WritesAllFiveKeys) {
  EXPECT_EQ(
      json::to_json(suggest_route(capture("x"), {})),
      R"({"entityId":null,"entityName":null,"confidence":0.0,"reason":"No routing signal found. Attach manually or leave in the inbox.","signals":[]})");
  EXPECT_EQ(
      json::to_json(suggest_route(capture("x"), {entity("a")}, "a")),
      R"({"entityId":"a","entityName":"Name of a","confidence":0.4,"reason":"Using the currently selected entity as context.","signals":["selected_entity"]})");
}

}  // namespace
}  // namespace qv::gateway::capture
