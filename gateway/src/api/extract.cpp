/*
 * Checks the raw parts of a request before the typed readers use them, and words the refusals.
 * Query strings are rewritten as a JSON object, so the record codec that decodes bodies fills
 * query records too. That rewriting needs each field's kind, because the codec has to meet numbers
 * and booleans as JSON values and not as strings. Refusals go through reject, which traces them in
 * the server log, except for not_made_response, which leaves its wording to store_refused.
 */
#include "gateway/src/api/extract.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/json/utf8.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/url_encode.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway::api {
namespace {

Response reject(int status, std::string reason) {
  server_log()->trace("rejecting request: {} {}", status, reason);
  return text_response(status, std::move(reason));
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// it.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_json_content_type(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json" and passes by its suffix, while "text/json"
  // is refused.
  const std::string mime = ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

}  // namespace

// The type is checked before the size, so a body that is both mislabelled and too large answers
// 415. A body of exactly 2097152 bytes still passes.
std::optional<Response> json_body_precheck(const Request& req) {
  if (!is_json_content_type(req.headers.get("content-type"))) {
    return reject(415, "Expected request with `Content-Type: application/json`");
  }
  if (req.body.size() > kBodyLimit) {
    return reject(413, "Failed to buffer the request body: length limit exceeded");
  }
  return std::nullopt;
}

Response json_body_rejection(const json::DecodeError& error) {
  if (error.kind == json::DecodeError::Kind::Syntax) {
    return reject(400, fmt::format("Failed to parse the request body as JSON: {}", error.render()));
  }
  return reject(422,
                fmt::format("Failed to deserialize the JSON body into the target type: {}", error.render()));
}

Response not_made_response(std::string_view what, std::string_view error, std::string_view outcome) {
  return store_refused(what, error, outcome);
}

Result<std::string> query_to_json(std::string_view query, const std::vector<QueryField>& fields) {
  std::string out;
  // The writer appends to out as it goes, so out is complete JSON only after end_object; a failure
  // on the way drops the partial text.
  json::JsonWriter w(out);
  w.begin_object();
  size_t start = 0;
  // An empty query skips the loop and yields an empty object. Empty pairs are passed over, so
  // "a=1&&b=2" and "a=1&" read like their tidy forms.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // The pair is split before decoding, so an escaped "%26" or "%3D" stays part of the data.
      // Only the first '=' divides: "q=a=b" gives key "q" and value "a=b". A key without '=' gets
      // an empty value, which only a Text field accepts.
      const std::string key = form_decode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      // Percent-decoding can produce any bytes, "%FF" for one, and JSON text has to be valid
      // UTF-8.
      if (!is_valid_utf8(key) || !is_valid_utf8(value)) return fail("invalid UTF-8 in the query string");
      QueryValueKind kind = QueryValueKind::Text;
      for (const auto& f : fields) {
        if (f.key == key) kind = f.kind;
      }
      // A repeated key is written again as it comes; refusing it is left to the decoder.
      w.key(key);
      const char* first = value.data();
      const char* last = value.data() + value.size();
      switch (kind) {
        case QueryValueKind::Text:
          w.string(value);
          break;
        case QueryValueKind::Unsigned: {
          uint64_t n = 0;
          auto [p, ec] = std::from_chars(first, last, n);
          // from_chars stops at the first character that is not a digit, so p != last catches
          // "12a". A value past the range, such as 18446744073709551616, sets ec.
          if (value.empty() || value.front() == '+' || ec != std::errc() || p != last) {
            return fail("{}: invalid digit found in string `{}`", key, value);
          }
          w.unsigned_integer(n);
          break;
        }
        case QueryValueKind::Signed: {
          int64_t n = 0;
          auto [p, ec] = std::from_chars(first, last, n);
          // A leading minus is read but a plus is not: "-5" gives -5, while "%2B5" decodes to "+5"
          // and is refused.
          if (value.empty() || ec != std::errc() || p != last) {
            return fail("{}: invalid digit found in string `{}`", key, value);
          }
          w.integer(n);
          break;
        }
        case QueryValueKind::Number: {
          double d = 0;
          auto [p, ec] = std::from_chars(first, last, d);
          // Exponents are accepted, so "1e3" gives 1000; trailing text as in "1.5x" leaves p short
          // of last and is refused.
          if (value.empty() || ec != std::errc() || p != last) {
            return fail("{}: invalid float literal `{}`", key, value);
          }
          w.number(d);
          break;
        }
        case QueryValueKind::Boolean:
          // Only the exact lower-case words count; "1", "True" and an empty value are refused.
          if (value != "true" && value != "false") {
            return fail("{}: provided string was not `true` or `false`", key);
          }
          w.boolean(value == "true");
          break;
      }
    }
    if (end == query.size()) break;
  }
  w.end_object();
  return out;
}

Response query_rejection(std::string_view reason) {
  return reject(400, fmt::format("Failed to deserialize query string: {}", reason));
}

Extracted<AuthContext> auth_context(const Request& req) {
  if (!req.auth) {
    return tl::unexpected(reject(500,
                                 "Missing request extension: Extension of type `AuthContext` was not found. "
                                 "Perhaps you forgot to add it to the route's layers?"));
  }
  return *req.auth;
}

Extracted<WorkspaceCtx> workspace_ctx(const Request& req) {
  if (!req.workspace) {
    return tl::unexpected(reject(500,
                                 "Missing request extension: Extension of type `WorkspaceCtx` was not found. "
                                 "Perhaps you forgot to add it to the route's layers?"));
  }
  return *req.workspace;
}

// Copies the value out of the view, so the handler's string does not depend on the request. The
// refusal names the parameter and leaves out its unreadable bytes.
Extracted<std::string> path_value(const Request& req, std::string_view name) {
  std::string_view v = req.path_param(name);
  if (!is_valid_utf8(v)) {
    return tl::unexpected(
        reject(400, fmt::format("Invalid URL: `{}` is not valid UTF-8 after percent-decoding", name)));
  }
  return std::string(v);
}

}  // namespace qv::gateway::api
