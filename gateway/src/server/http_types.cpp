#include "gateway/src/server/http_types.hpp"

#include <algorithm>

#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace qv::gateway {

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

void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return ascii_iequals(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view Request::path_param(std::string_view name) const {
  for (const auto& [n, v] : path_params) {
    if (n == name) return v;
  }
  return {};
}

Response status_response(int status) {
  Response r;
  r.status = status;
  return r;
}

Response json_response(int status, std::string body) {
  Response r = status_response(status);
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response text_response(int status, std::string body) {
  Response r = status_response(status);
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
  return json_response(status, std::move(out));
}

}  // namespace qv::gateway
