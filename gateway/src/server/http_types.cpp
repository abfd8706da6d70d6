/*
 * Implements the plain values that handlers work with: header fields, path parameters and
 * ready-made responses. Headers are a flat list searched from the front, so arrival order and
 * repeated fields survive. The response helpers build on each other: `status_response` turns a
 * refusal into `error_response`, which writes the JSON and passes it to `json_response`.
 */
#include "gateway/src/server/http_types.hpp"

#include <algorithm>

#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace qv::gateway {

// The view points into the stored field and is good only until the headers change. A field with an
// empty value looks the same as a missing one; `contains` tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (ascii_iequals(n, name)) return v;
  }
  return {};
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return ascii_iequals(f.first, name); });
}

// The new field goes to the end, not to the old one's place: setting "A" on the fields A, B, a
// leaves B, A. `name` must not be a view into these same fields, since they are erased before it
// is copied.
void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return ascii_iequals(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view Request::path_param(std::string_view name) const {
  for (const auto& [n, v] : path_params) {
    // Compared exactly, unlike header names: "Id" does not find "id".
    if (n == name) return v;
  }
  return {};
}

namespace {

// The last resort for a refusal that names no reason of its own: a caller reading the answer with
// curl still learns what the status means. The words are the dashboard's for the same status, which
// shows such a reason once, not twice.
std::string_view generic_reason(int status) {
  switch (status) {
    case 400:
      return "The gateway could not use this request";
    case 401:
      return "You are not signed in, or your session has ended";
    case 403:
      return "You are not allowed to do this";
    case 404:
      return "Not found: it may have been removed";
    case 405:
      return "This path does not take this method";
    case 409:
      return "This conflicts with something that already exists";
    case 413:
      return "This is too large for the gateway";
    case 415:
      return "The gateway did not accept the request's format";
    case 422:
      return "Some of what was sent is not valid";
    case 423:
      return "The vault is locked";
    case 429:
      return "Too many attempts: wait a minute and try again";
    case 500:
      // `answer` sends the same sentence when a handler throws; change both together.
      return "The gateway hit an error while doing this";
    case 502:
      return "A service behind the gateway did not answer properly";
    case 503:
      return "This is not available on the gateway right now";
    case 504:
      return "A service behind the gateway took too long";
    default:
      // Covers the codes without a sentence of their own: 507 takes the first text, 418 the
      // second.
      return status >= 500 ? "The gateway could not do this" : "The gateway refused this request";
  }
}

}  // namespace

Response status_response(int status) {
  // 404 gets a JSON reason, while 204 leaves here with no body and no content type.
  if (status >= 400) return error_response(status, generic_reason(status));
  Response r;
  r.status = status;
  return r;
}

Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response text_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response error_response(int status, std::string_view message) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  // `out` is moved only once the object is closed, as the writer fills that very string.
  return json_response(status, std::move(out));
}

}  // namespace qv::gateway
