// The password tools of the vault API: the generator of passwords and passphrases, the strength
// estimate of a password being typed, and the check of every stored password against a breached-
// password range service, to which only the first five hex digits of each SHA-1 are sent.
//
// Setting read from the environment when the routes are built:
//   QUORVESSAN_WORLD_BREACH_RANGE_URL   the range service's base address; "/range/<prefix>" is appended
//                                       (default https://api.pwnedpasswords.com)

#include "gateway/src/api/vault/vault_api.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "credentials/breach.hpp"
#include "credentials/generator.hpp"
#include "credentials/strength.hpp"
#include "credentials/vault.hpp"

namespace qv::gateway::api::vault_api {
namespace {

// Both names are string views, so each is copied into a std::string where an owned or
// null-terminated text is needed.
constexpr std::string_view kBreachUrlVariable = "QUORVESSAN_WORLD_BREACH_RANGE_URL";
constexpr std::string_view kDefaultBreachBase = "https://api.pwnedpasswords.com";

// Null counts as absent for every member.
struct GenerateRequest {
  // Only the exact text "passphrase" selects the passphrase generator. Another value, or none,
  // leads to a password.
  std::optional<std::string> mode;
  // Read in password mode only, as are the five switches below it.
  std::optional<uint64_t> length;
  std::optional<bool> lowercase;
  std::optional<bool> uppercase;
  std::optional<bool> digits;
  std::optional<bool> symbols;
  std::optional<bool> avoidAmbiguous;
  // Read in passphrase mode only, together with `separator` and `capitalize`.
  std::optional<uint64_t> words;
  std::optional<std::string> separator;
  std::optional<bool> capitalize;
};

// `context` is handed to the estimator beside the password and may be left out of the request.
struct StrengthRequest {
  credentials::SecretString password;
  std::vector<std::string> context;
};

struct GeneratedValue {
  credentials::SecretString value;
};

// One stored password found in a fetched range. It identifies the entry and carries neither the
// password nor its hash.
struct BreachedItem {
  std::string id;
  std::string name;
  std::string scope;
  uint64_t count = 0;
};

// `checked` counts the passwords whose range was fetched, not all stored ones. With `unreachable`
// set, an empty `breached` list therefore says nothing about the passwords that were skipped.
struct BreachReport {
  uint64_t checked = 0;
  std::vector<BreachedItem> breached;
  bool unreachable = false;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace qv::json {
using namespace qv::gateway::api::vault_api;

template <>
struct RecordFields<GenerateRequest> {
  using T = GenerateRequest;
  static constexpr std::string_view name = "GenerateRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      optional("mode", &T::mode), optional("length", &T::length), optional("lowercase", &T::lowercase),
      optional("uppercase", &T::uppercase), optional("digits", &T::digits), optional("symbols", &T::symbols),
      optional("avoidAmbiguous", &T::avoidAmbiguous), optional("words", &T::words),
      optional("separator", &T::separator), optional("capitalize", &T::capitalize));
};
template <>
struct RecordFields<StrengthRequest> {
  static constexpr std::string_view name = "StrengthRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("password", &StrengthRequest::password),
                                                 defaulted("context", &StrengthRequest::context));
};
template <>
struct RecordFields<GeneratedValue> {
  static constexpr std::string_view name = "GeneratedValue";
  static constexpr auto fields = std::make_tuple(required("value", &GeneratedValue::value));
};
template <>
struct RecordFields<BreachedItem> {
  using T = BreachedItem;
  static constexpr std::string_view name = "BreachedItem";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                 required("scope", &T::scope), required("count", &T::count));
};
template <>
struct RecordFields<BreachReport> {
  using T = BreachReport;
  static constexpr std::string_view name = "BreachReport";
  static constexpr auto fields =
      std::make_tuple(required("checked", &T::checked), required("breached", &T::breached),
                      required("unreachable", &T::unreachable));
};

}  // namespace qv::json

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;

// Answers from the request alone: the vault call is left unnamed and unused. A body that cannot be
// read is answered with the response that came back from reading it.
awaitable<Response> generate(Request& req, const VaultCall&) {
  auto body = vault_api::body<GenerateRequest>(req);
  if (!body) co_return std::move(body.error());
  // The lambda runs on the spot so that both modes yield one Result, and a refusal from either
  // generator is answered in one place below.
  Result<credentials::SecretString> value = [&] {
    if (body->mode == "passphrase") {
      // Defaults replace absent members only. {"mode":"passphrase","words":4} asks for four words
      // joined by "-" and capitalised, while a separator given as "" is kept as empty.
      return credentials::generate_passphrase(body->words.value_or(5), body->separator.value_or("-"),
                                              body->capitalize.value_or(true));
    }
    credentials::PasswordOptions options;
    // An empty request asks for length 20 with all four character classes on. A length of 0 is
    // present, so it is passed on as 0, and judging it is left to the generator.
    options.length = body->length.value_or(20);
    options.lowercase = body->lowercase.value_or(true);
    options.uppercase = body->uppercase.value_or(true);
    options.digits = body->digits.value_or(true);
    options.symbols = body->symbols.value_or(true);
    options.avoid_ambiguous = body->avoidAmbiguous.value_or(false);
    return credentials::generate_password(options);
  }();
  // The generator's own message becomes the 400 answer, so its wording is visible to the caller.
  if (!value) co_return err(400, value.error().message());
  co_return json_ok(GeneratedValue{std::move(*value)});
}

awaitable<Response> password_strength(Request& req, const VaultCall&) {
  auto body = vault_api::body<StrengthRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return json_ok(credentials::estimate_strength(body->password.view(), body->context));
}

// One range request per distinct prefix, one after the other, with no vault held meanwhile.
awaitable<Response> breach_check(credentials::BreachServiceOptions service, const VaultCall& call) {
  // Yields either the vault's handle or the response to send instead, which is why the error is
  // returned as it is.
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  // The job refers to the local `vault`, which lives in the coroutine's frame and must stay
  // untouched until this await ends.
  auto targets = co_await on_blocking_pool(call, [&] { return (*vault)->breach_scan_targets(); });
  // Gives the handle up before the first network request, so a slow range service does not prolong
  // the hold. Everything below works from `targets`.
  vault->reset();
  if (!targets) co_return vault_err(targets.error());

  // Groups in the order their prefix first appears; targets keep their vault order inside.
  std::vector<std::pair<std::string, std::vector<const credentials::BreachTarget*>>> groups;
  // Prefixes seen as A, B, A give the groups A with targets 1 and 3, and B with target 2: two
  // requests for three passwords.
  for (const auto& t : *targets) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == t.prefix; });
    if (it == groups.end()) {
      groups.push_back({t.prefix, {}});
      // push_back may move the vector's storage and invalidate `it`, so the iterator is taken
      // again.
      it = std::prev(groups.end());
    }
    // Groups hold pointers into `*targets`, which must be neither changed nor moved until the
    // fetch loop is over.
    it->second.push_back(&t);
  }

  BreachReport report;
  // With nothing stored to check, no client is made and the report stays at zero checked and not
  // unreachable.
  if (!groups.empty()) {
    // Shared because each `fetch` copies the pointer, so a job on the pool holds its own share of
    // the client.
    auto client = std::make_shared<credentials::BreachRangeClient>(service);
    BlockingPools* pools = call.state.blocking_pools;
    for (size_t g = 0; g < groups.size(); ++g) {
      // Named: g++ 12 destroys a temporary inside a co_await expression twice.
      auto fetch = [client, prefix = groups[g].first] { return client->fetch(prefix); };
      auto body = co_await run_blocking_or_inline(pools ? &pools->net() : nullptr, fetch);
      // One failed request does not end the check. If the second of three prefixes fails, the
      // passwords of the first and third are still counted and the report is marked unreachable.
      if (!body) {
        report.unreachable = true;
        continue;
      }
      for (const auto* t : groups[g].second) {
        ++report.checked;
        // The suffix is looked up here, in the range already received. A count of 0 means it is
        // not listed there, so the password is checked but not reported.
        if (uint64_t n = credentials::breach_count_in_range(*body, t->suffix); n > 0) {
          report.breached.push_back(BreachedItem{t->id, t->name, t->scope, n});
        }
      }
    }
  }
  // Highest count first; the stable sort keeps equal counts in the order they were found. Counts
  // 3, 9, 3 come out as 9, 3, 3 with the first 3 still ahead of the second.
  std::stable_sort(report.breached.begin(), report.breached.end(),
                   [](const BreachedItem& a, const BreachedItem& b) { return a.count > b.count; });
  co_return json_ok(report);
}

// An unset or blank variable leaves the default base. Trailing slashes are dropped, so bases
// ending in "", "/" or "//" all give exactly one slash before "range/".
credentials::BreachServiceOptions breach_service_from_environment() {
  std::string base(kDefaultBreachBase);
  if (const char* raw = std::getenv(std::string(kBreachUrlVariable).c_str())) {
    if (auto set = trim_ascii(raw); !set.empty()) base = std::string(set);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  credentials::BreachServiceOptions options;
  options.base_url = base + "/range/";
  return options;
}

}  // namespace

void register_vault_tools_routes(VaultRoutes& routes) {
  routes.post("/api/vault/password-strength", Access::SignedIn, password_strength);
  routes.post("/api/vault/generate", Access::SignedIn, generate);
  routes.get("/api/vault/breach-check", Access::SignedIn,
             [service = breach_service_from_environment()](Request&, const VaultCall& call) {
               // `service` is a by-value parameter, so the coroutine has its own copy. `call`
               // stays a reference and must outlive the returned awaitable.
               return breach_check(service, call);
             });
}

}  // namespace qv::gateway::api::vault_api
