/*
 * Picks the entity a capture most likely belongs to and gives a confidence and a reason.
 * suggest_route joins the capture's texts and metadata hints into one string, which text_signals
 * reduces to repository slugs and hosts, and words_of to words; entity_signal then compares these
 * with each entity's paths, domains and name. An existing attachment is answered before any of
 * this, and the selected entity is used only when no text matched. Texts and entity fields are
 * lower-cased before they are compared. The code works on its arguments alone and takes no lock.
 */
#include "gateway/src/capture/route_suggestion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::capture {
namespace {

// The bare web host of the code forge whose repository links name an entity's repository.
constexpr std::string_view kForgeHost = "github.com";

// The distances matter as well as the order. The first three reach the 0.8 from which a route may
// be applied without a person; lifting one of the others to 0.8 would let captures be filed on
// that evidence.
constexpr double kAttached = 1.0;
constexpr double kRepoContains = 0.9;
constexpr double kDomain = 0.85;
constexpr double kRepoFolder = 0.7;
constexpr double kNamed = 0.5;
constexpr double kSelected = 0.4;
// A name shorter than this (in letters and digits) is too common a word to route by.
constexpr size_t kShortestName = 3;

// Metadata keys whose string values a producer fills with where the capture came from.
constexpr std::string_view kHintKeys[] = {"repoUrl",   "repo_url",   "repo", "url",
                                          "sourceUrl", "source_url", "cwd"};

// Colon, slash, dot and `@` are not in the list, so a link or a `git@host:owner/repo` remote stays
// one token.
bool cuts_token(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_unicode_space(c);
  }
}

// Neighbouring cutters give no empty token: `see (acme.example)` gives `see` and `acme.example`.
// Offsets are in bytes, so characters of several bytes stay whole.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (const auto& ch : utf8_chars(text)) {
    if (!cuts_token(ch.code)) continue;
    if (ch.offset > start) out.emplace_back(text.substr(start, ch.offset - start));
    start = ch.offset + ch.length;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

bool edge_punctuation(char c) {
  return c == '!' || c == '.' || c == ':' || c == '?' || c == '|';
}

// Takes off a sentence's punctuation but leaves inner dots: `acme.example?!` becomes
// `acme.example`. The result is a view into the token, which must outlive it.
std::string_view strip_edges(std::string_view token) {
  while (!token.empty() && edge_punctuation(token.front())) token.remove_prefix(1);
  while (!token.empty() && edge_punctuation(token.back())) token.remove_suffix(1);
  return token;
}

// Keeps the order of first appearance, which decides the slug or host entity_signal tries first.
void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// "owner/repo" from what follows the forge host in a token, or none without both parts.
std::optional<std::string> forge_slug(std::string_view after_host) {
  // Both remote spellings are accepted, `:owner/repo` and `/owner/repo`.
  while (!after_host.empty() && (after_host.front() == ':' || after_host.front() == '/'))
    after_host.remove_prefix(1);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Empty pieces from doubled slashes are skipped and the walk stops at the second piece, so
  // `/acme/shop.git/issues/4` ends as `acme/shop`.
  while (start <= after_host.size()) {
    size_t slash = after_host.find('/', start);
    if (slash == std::string_view::npos) slash = after_host.size();
    if (slash > start) pieces.push_back(after_host.substr(start, slash - start));
    if (pieces.size() == 2) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view repo = pieces[1];
  while (repo.ends_with(".git")) repo.remove_suffix(4);
  return fmt::format("{}/{}", pieces[0], repo);
}

// The words of a text, lower-case: runs of letters and digits of any script, so the punctuation and
// spacing between them do not matter.
std::vector<std::string> words_of(std::string_view text) {
  // Lower-cased before the walk, because the offsets below index this copy and lower-casing can
  // change a text's length in bytes.
  const std::string lower = unicode_lower(text);
  std::vector<std::string> out;
  size_t start = std::string::npos;
  for (const auto& ch : utf8_chars(lower)) {
    if (is_unicode_alnum(ch.code)) {
      if (start == std::string::npos) start = ch.offset;
      continue;
    }
    if (start != std::string::npos) out.push_back(lower.substr(start, ch.offset - start));
    start = std::string::npos;
  }
  // A text that ends in a letter or digit has no separator to close its last word, so it is added
  // here.
  if (start != std::string::npos) out.push_back(lower.substr(start));
  return out;
}

// Whether `name` (as words) occurs in `text` (as words) with its words in order and side by side.
bool names_in(const std::vector<std::string>& text, const std::vector<std::string>& name) {
  // An empty name must be refused here: std::search finds an empty sequence at once, so it would
  // count as named in any text that has words.
  if (name.empty() || name.size() > text.size()) return false;
  // Whole words are compared, so `acme` is not found in `acmeville`.
  return std::search(text.begin(), text.end(), name.begin(), name.end()) != text.end();
}

// Counts characters, not bytes, so that the shortest-name limit means the same in every script: a
// name of two Cyrillic letters takes four bytes but counts as 2.
size_t letters_in(const std::vector<std::string>& words) {
  size_t n = 0;
  for (const auto& w : words) n += utf8_chars(w).size();
  return n;
}

// The spaces keep the end of one field and the start of the next from running together into one
// token or word.
std::string capture_text(const RawCapture& capture) {
  std::string text = capture.raw_text;
  if (capture.source_ref) text += " " + *capture.source_ref;
  if (capture.summary) text += " " + *capture.summary;
  for (const auto& value : metadata_hints(capture.metadata)) text += " " + value;
  return text;
}

// `name` is a kind, a colon and the matched value, such as `domain:acme.example`. suggest_route
// and reason_for read the kind back from that prefix, so a new kind needs its own branch in
// reason_for, which words anything unknown as a domain.
struct Signal {
  std::string name;
  double confidence = 0.0;
};

// Trailing separators go first, so `/srv/acme/shop/` gives `shop` and not an empty name; both
// slash styles count.
std::string_view last_segment(std::string_view field) {
  while (!field.empty() && (field.back() == '/' || field.back() == '\\')) field.remove_suffix(1);
  const size_t cut = field.find_last_of("/\\");
  return cut == std::string_view::npos ? field : field.substr(cut + 1);
}

// Returns at the first hit, trying repository slugs, then domains, then the name, so an entity
// contributes one signal at most.
std::optional<Signal> entity_signal(const Entity& entity, const TextSignals& text,
                                    const std::vector<std::string>& words) {
  std::vector<std::string> repo_fields;
  entity_repo_fields(repo_fields, entity.setup.repo_path);
  entity_repo_fields(repo_fields, entity.local_path);
  entity_repo_fields(repo_fields, entity.path);
  entity_repo_fields(repo_fields, entity.default_workspace_root);
  for (const auto& r : entity.resources) entity_repo_fields(repo_fields, r.root);

  for (const auto& slug : text.slugs) {
    for (const auto& field : repo_fields) {
      // A substring test, so the field may be a full remote address or a checkout path:
      // `/src/acme/shop` contains the slug `acme/shop`.
      if (field.find(slug) != std::string::npos) return Signal{"github:" + slug, kRepoContains};
    }
    // The weaker test ignores the owner: slug `acme/shop` matches the folder `/home/me/shop`, but
    // not `/home/me/shop-old`, since the last segment must be equal. forge_slug puts a slash in
    // each slug, so the search finds one.
    const std::string_view repo = std::string_view(slug).substr(slug.find('/') + 1);
    for (const auto& field : repo_fields) {
      if (last_segment(field) == repo) return Signal{"github:" + slug, kRepoFolder};
    }
  }

  std::vector<std::string> domains;
  if (entity.setup.primary_domain) {
    if (auto h = normalize_host(*entity.setup.primary_domain)) domains.push_back(std::move(*h));
  }
  for (const auto& d : entity.domains) {
    if (auto h = normalize_host(d)) domains.push_back(std::move(*h));
  }
  for (const auto& host : text.hosts) {
    for (const auto& domain : domains) {
      // The dot before the suffix marks a true subdomain: `blog.acme.example` matches
      // `acme.example`, `notacme.example` does not. The size test has to come before the index,
      // which would otherwise wrap below zero.
      if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.')) {
        return Signal{"domain:" + host, kDomain};
      }
    }
  }
  // People write the entity's name more often than any address of it ("call the Acme Garden Shop
  // supplier"). It is the weakest signal: a repository or a domain still wins, it never files a
  // capture on its own, and it stays under what the chat proposes, which names mentions its own way.
  const std::vector<std::string> name = words_of(entity.name);
  // The length test keeps a name such as "Q2", with two characters, from matching every text that
  // mentions it.
  if (letters_in(name) >= kShortestName && names_in(words, name))
    return Signal{"name:" + entity.name, kNamed};
  return std::nullopt;
}

std::string reason_for(const std::string& signal) {
  // Only the first colon splits, so an entity name with a colon of its own stays whole:
  // `name:Acme: East` gives the value `Acme: East`.
  const size_t colon = signal.find(':');
  const std::string_view kind = std::string_view(signal).substr(0, colon);
  const std::string_view value = std::string_view(signal).substr(colon + 1);
  if (kind == "github") return fmt::format("Text references GitHub repo `{}` for this entity.", value);
  if (kind == "name") return fmt::format("Text names the entity `{}`.", value);
  return fmt::format("Text references `{}`, a domain for this entity.", value);
}

// The pointer leads into the caller's vector and holds only while that vector is unchanged.
const Entity* find_entity(const std::vector<Entity>& entities, const std::string& id) {
  for (const auto& e : entities) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) {
  std::string host = ascii_lower(trim_unicode(text));
  if (size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (size_t cut = host.find_first_of("/?#"); cut != std::string::npos) host.erase(cut);
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty() || host.find('.') == std::string::npos) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  const std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
  if (last.size() < 2) return std::nullopt;
  for (char c : last) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return host;
}

void entity_repo_fields(std::vector<std::string>& fields, const std::optional<std::string>& value) {
  if (!value) return;
  // Lower-cased because the slugs are, and entity_signal compares the two directly.
  std::string field = ascii_lower(trim_unicode(*value));
  if (!field.empty()) fields.push_back(std::move(field));
}

void entity_repo_fields(std::vector<std::string>& fields, const std::string& value) {
  // The explicit optional selects the overload above; passing the plain string would call this
  // function again without end.
  entity_repo_fields(fields, std::optional<std::string>(value));
}

std::vector<std::string> metadata_hints(const Json& metadata) {
  std::vector<std::string> out;
  if (!metadata.is_object()) return out;
  // Values come out in the order of the key list, not of the metadata; keys that are missing,
  // blank or not strings are passed over.
  for (auto key : kHintKeys) {
    auto it = metadata.find(std::string(key));
    if (it == metadata.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (!trim_unicode(value).empty()) out.push_back(value);
  }
  return out;
}

TextSignals text_signals(std::string_view text) {
  TextSignals out;
  for (const auto& raw : tokens_of(text)) {
    const std::string_view stripped = strip_edges(raw);
    if (stripped.empty()) continue;
    const std::string token = ascii_lower(stripped);
    if (size_t at = token.find(kForgeHost); at != std::string::npos) {
      if (auto slug = forge_slug(std::string_view(token).substr(at + kForgeHost.size()))) {
        add_unique(out.slugs, std::move(*slug));
      }
      // Skipped even when no slug came out: the forge's host is shared by many repositories and so
      // says nothing about which entity is meant.
      continue;
    }
    if (auto host = normalize_host(token)) add_unique(out.hosts, std::move(*host));
  }
  return out;
}

RouteSuggestion suggest_route(const RawCapture& capture, const std::vector<Entity>& entities,
                              const std::optional<std::string>& selected_entity_id) {
  // An attachment to an entity that is not in the list falls through, and the capture is judged by
  // its text like an unattached one.
  if (capture.entity_id && !capture.entity_id->empty()) {
    if (const Entity* e = find_entity(entities, *capture.entity_id)) {
      return RouteSuggestion{
          e->id, e->name, kAttached, "Capture is already attached to this entity.", {"capture.entity_id"}};
    }
  }

  const std::string text = capture_text(capture);
  const TextSignals signals = text_signals(text);
  const std::vector<std::string> words = words_of(text);
  const Entity* best = nullptr;
  Signal best_signal;
  size_t best_name_letters = 0;
  for (const auto& e : entities) {
    auto signal = entity_signal(e, signals, words);
    if (!signal) continue;
    // Ties keep the earlier entity: only a strictly stronger signal replaces it, or, between two
    // names, the longer one ("Acme Garden Shop" over "Acme").
    const size_t name_letters = signal->name.starts_with("name:") ? letters_in(words_of(e.name)) : 0;
    // For a text with "Acme Garden Shop", the entity "Acme" matches first at 0.5 with 4 letters,
    // then the longer name replaces it at the same 0.5 with 14. Other kinds of signal carry 0
    // letters, so their ties leave the earlier entity in place.
    const bool stronger = !best || signal->confidence > best_signal.confidence ||
                          (signal->confidence == best_signal.confidence && name_letters > best_name_letters &&
                           best_name_letters > 0);
    if (stronger) {
      best = &e;
      best_signal = std::move(*signal);
      best_name_letters = name_letters;
    }
  }
  if (best) {
    return RouteSuggestion{
        best->id, best->name, best_signal.confidence, reason_for(best_signal.name), {best_signal.name}};
  }

  // The selection is weaker than any text match and so is asked last; an id that is not in the
  // list leads on to the answer without a route.
  if (selected_entity_id && !selected_entity_id->empty()) {
    if (const Entity* e = find_entity(entities, *selected_entity_id)) {
      return RouteSuggestion{
          e->id, e->name, kSelected, "Using the currently selected entity as context.", {"selected_entity"}};
    }
  }
  RouteSuggestion none;
  none.reason = "No routing signal found. Attach manually or leave in the inbox.";
  return none;
}

}  // namespace qv::gateway::capture
