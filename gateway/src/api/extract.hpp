#pragma once
// Typed handler inputs. Each reads one part of the request and either yields the value or the answer
// the request gets instead (the handler then returns that answer unchanged):
//
//   auto body = json_body<CreateThing>(req);
//   if (!body) co_return std::move(body.error());
//
// Refusals carry a plain-text reason: 415 (not JSON), 400 (unreadable JSON, query or path value),
// 422 (JSON that does not fit the record, led by the failing member's path), 413 (over 2 MiB), 500
// (a missing request context, which means the route was mounted without its layer).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/server/store_refusal.hpp"

namespace qv::gateway::api {

template <class T>
using Extracted = tl::expected<T, Response>;

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// ---- non-template parts (extract.cpp) ----

// The refusal for a request whose Content-Type is not `application/json` or `application/*+json`
// (parameters allowed), or whose body is over kBodyLimit; none when the body may be decoded.
std::optional<Response> json_body_precheck(const Request& req);
// 400 for Syntax errors, 422 for Data errors, with the codec's reason.
Response json_body_rejection(const json::DecodeError& error);

// How a query value is turned into the field it fills.
enum class QueryValueKind { Text, Unsigned, Signed, Number, Boolean };
struct QueryField {
  std::string_view key;
  QueryValueKind kind;
};
// The query string (form-encoded: '+' is a space, %XX escapes) as a JSON object text, each value
// typed by `fields` (unlisted keys become strings and are skipped by the record). A value that cannot
// be of its kind ("12a", "-1", "1.5" or "" for an integer) fails with a reason.
Result<std::string> query_to_json(std::string_view query, const std::vector<QueryField>& fields);
// 400 "Failed to deserialize query string: <reason>".
Response query_rejection(std::string_view reason);

// The request's AuthContext / WorkspaceCtx; 500 "Missing request extension: …" without one.
Extracted<AuthContext> auth_context(const Request& req);
Extracted<WorkspaceCtx> workspace_ctx(const Request& req);

// A captured path value; 400 when it is not valid UTF-8 after percent-decoding.
Extracted<std::string> path_value(const Request& req, std::string_view name);

// ---- typed inputs ----

// The body read as record T through the record codec.
template <class T>
Extracted<T> json_body(const Request& req) {
  if (auto refused = json_body_precheck(req)) return tl::unexpected(std::move(*refused));
  auto decoded = json::decode<T>(req.body);
  if (!decoded) return tl::unexpected(json_body_rejection(decoded.error()));
  return std::move(*decoded);
}

namespace detail {
template <class M>
struct Unoptional {
  using type = M;
};
template <class M>
struct Unoptional<std::optional<M>> {
  using type = M;
};
template <class M>
constexpr QueryValueKind query_kind() {
  using V = typename Unoptional<M>::type;
  if constexpr (std::is_same_v<V, bool>)
    return QueryValueKind::Boolean;
  else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
    return QueryValueKind::Signed;
  else if constexpr (std::is_integral_v<V>)
    return QueryValueKind::Unsigned;
  else if constexpr (std::is_floating_point_v<V>)
    return QueryValueKind::Number;
  else
    return QueryValueKind::Text;
}
template <class T>
std::vector<QueryField> query_fields() {
  std::vector<QueryField> out;
  std::apply(
      [&](const auto&... f) {
        (out.push_back(
             QueryField{f.key, query_kind<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>()}),
         ...);
      },
      json::RecordFields<T>::fields);
  return out;
}
}  // namespace detail

// The query string read as record T (declared with RecordFields like any record; members of string,
// integer, floating, boolean or enumeration type, optional or not). A key given twice, a value of the
// wrong form, or a missing required key answers 400.
template <class T>
Extracted<T> query_params(const Request& req) {
  auto text = query_to_json(req.query, detail::query_fields<T>());
  if (!text) return tl::unexpected(query_rejection(text.error().joined()));
  auto decoded = json::decode<T>(*text);
  if (!decoded) return tl::unexpected(query_rejection(decoded.error().render()));
  return std::move(*decoded);
}

// ---- answers ----

// 503 {"error": …} for a new record or a change whose row could not be written and that was taken
// out of the world again: nothing changed. The reason names the cause in words (store_refused):
// `error` when given, else what the request's scope noted (note_store_failure); `outcome` says what
// became of the change when that is more than "nothing changed".
Response not_made_response(std::string_view what, std::string_view error = {},
                           std::string_view outcome = kNothingChanged);

// `value` in its JSON form as `application/json`.
template <class T>
Response json_ok(const T& value, int status = 200) {
  return json_response(status, json::to_json(value));
}

}  // namespace qv::gateway::api
