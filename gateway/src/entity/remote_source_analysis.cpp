/*
 * Turns one web address into an import draft in a single pass: fetch the source, ask the model
 * once, parse the reply, then fill in what the parse left open. Fetch and model failures end with
 * an error text, while an unreadable reply falls back to a draft built from the fetched text. Both
 * kinds of draft then go through the same path, name and suggestion steps.
 */
#include "gateway/src/entity/remote_source_analysis.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/unicode.hpp"
#include "gateway/src/entity/source_narrative.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Counted in characters and lower than the 12,000 the fetcher keeps, so the tail of a long source
// is fetched but not sent to the model.
constexpr size_t kPromptSourceChars = 9'000;
constexpr uint32_t kReplyTokens = 1'400;
constexpr size_t kKeptSuggestions = 8;
constexpr size_t kFallbackLines = 8;
constexpr size_t kFallbackShortestLineBytes = 13;
constexpr size_t kFallbackDescriptionChars = 420;

constexpr std::string_view kRemoteSystemLead =
    "You are onboarding an existing project into an operations platform from its published source material. ";

}  // namespace

// Applies the same address test as fetch but can differ from the kind a fetch reports: a
// repository whose API reads both fail comes back as a website.
std::string remote_source_kind(std::string_view address) {
  const SourceFetchSettings settings = source_fetch_settings_from_environment();
  return github_owner_repo(address, settings.github_web_host) ? "github_repo" : "website";
}

EntityImportDraft fallback_remote_draft(const SourceContext& source,
                                        const std::optional<std::string>& name_hint) {
  EntityImportDraft draft;
  // Empty when there is neither hint nor title; analyze_remote then puts the address in its place.
  draft.name = name_hint ? *name_hint : source.title.value_or(std::string());
  std::string joined;
  for (const std::string& line : substantial_lines(source.text, kFallbackShortestLineBytes, kFallbackLines)) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  // A view into joined, cut at a character boundary, so it is copied into the draft before joined
  // goes away.
  const std::string_view description = first_chars(joined, kFallbackDescriptionChars);
  if (!description.empty()) draft.description = std::string(description);
  draft.summary =
      "Automatic analysis did not return a usable result; this draft holds only an excerpt of the source. "
      "Edit it "
      "before committing.";
  return draft;
}

// The coroutine holds services by reference across its awaits, so the caller must keep it alive
// until the result arrives. The model and token callbacks may be empty; fetcher must be set.
awaitable<tl::expected<EntityImportDraft, std::string>> analyze_remote(const RemoteAnalysisServices& services,
                                                                       RemoteAnalysisRequest request) {
  std::optional<std::string> token;
  if (services.github_token) token = co_await services.github_token(request.workspace_id);
  auto fetched = co_await services.fetcher->fetch(request.address, std::move(token));
  if (!fetched) {
    co_return tl::unexpected(
        fmt::format("Could not fetch {} (HTTP {}).", request.address, http_status_text(fetched.error())));
  }
  const SourceContext source = std::move(*fetched);
  if (trim_unicode(source.text).empty()) {
    co_return tl::unexpected(fmt::format("{} returned no readable content.", request.address));
  }

  OperationsPrompt prompt;
  prompt.system = std::string(kRemoteSystemLead) + import_reply_instruction();
  prompt.user =
      fmt::format("Name hint: {}\nSource URL: {}\nSource kind: {}\nTitle: {}{}\n\nSource text:\n{}",
                  request.name_hint.value_or(""), source.url, source.kind, source.title.value_or(""),
                  links_block(request.links), first_chars(source.text, kPromptSourceChars));
  prompt.max_tokens = kReplyTokens;
  prompt.temperature = 0.2f;
  std::optional<Result<std::string>> reply;
  if (services.model) reply = co_await services.model(std::move(prompt));
  // Empty both when no callback was set and when the callback reports no configured model; a
  // failed call is the inner Result, tested next.
  if (!reply)
    co_return tl::unexpected(std::string("No LLM is configured for analysis. Add a provider in Settings."));
  if (!*reply) co_return tl::unexpected("Analysis failed: " + (*reply).error().joined());

  std::optional<EntityImportDraft> parsed = parse_import_draft(**reply);
  EntityImportDraft draft = parsed ? std::move(*parsed) : fallback_remote_draft(source, request.name_hint);
  draft.setup.repo_path = remote_repo_path(draft.setup.repo_path, source);
  if (trim_unicode(draft.name).empty()) {
    if (request.name_hint) {
      draft.name = *request.name_hint;
    } else if (source.title) {
      draft.name = *source.title;
    } else {
      draft.name = request.address;
    }
  }
  // The size test matters: resize alone would pad a shorter list with empty suggestions.
  if (draft.suggested_tasks.size() > kKeptSuggestions) draft.suggested_tasks.resize(kKeptSuggestions);
  co_return draft;
}

}  // namespace qv::gateway
