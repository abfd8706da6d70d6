#include "gateway/src/server/dashboard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/json/record.hpp"
#include "common/text.hpp"

namespace qv::gateway {
namespace {

// Shown while the dashboard starts; it moves on to "/" by itself.
constexpr std::string_view kLoaderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvessan</title>
<style>
html, body { height: 100%; margin: 0; }
body { background: #0c0a09; color: #e7e5e4; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; display: flex; align-items: center; justify-content: center; }
.box { text-align: center; }
.spinner { width: 32px; height: 32px; margin: 0 auto 16px; border: 3px solid #444; border-top-color: #f59e0b; border-radius: 50%; animation: spin 0.8s linear infinite; box-sizing: border-box; }
h1 { color: #f59e0b; font-size: 20px; font-weight: 600; margin: 0 0 8px; }
p { margin: 0; font-size: 14px; }
@keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="box">
<div class="spinner" aria-hidden="true"></div>
<h1>Quorvessan</h1>
<p>Loading…</p>
</div>
<script>setTimeout(function () { window.location.replace("/"); }, 600);</script>
</body>
</html>
)html";

constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kContentTypes = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"sh", "application/x-sh"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"csv", "text/csv"},
}};

// The dashboard decides approvals and runs things on this computer, so no other site may frame it
// (a click on a hidden Approve button), and its pages reach nothing but this gateway.
constexpr std::string_view kDashboardPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Hashed assets (Vite names them after their content) never change under their name, so a browser
// keeps them for a year without asking again; the page that names them is asked for every time, so a
// new build is seen on the next load.
constexpr std::string_view kAssetFolder = "assets/";
constexpr std::string_view kForever = "public, max-age=31536000, immutable";
constexpr std::string_view kAskAgain = "no-cache";

bool is_hashed_asset(std::string_view path) {
  return path.starts_with(kAssetFolder);
}

// Whether the client's Accept-Encoding admits gzip: "gzip" or "*" with no q=0.
bool accepts_gzip(std::string_view header) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = trim_ascii(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding = ascii_lower(trim_ascii(item.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string params = ascii_lower(item.substr(semi + 1));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    const size_t q = params.find("q=");
    if (q == std::string::npos) return true;
    std::string_view value = std::string_view(params).substr(q + 2);
    value = value.substr(0, value.find(';'));
    // q=0, q=0.0, q=0.000 refuse; any other weight admits.
    if (!value.empty() && value.find_first_not_of("0.") == std::string_view::npos) continue;
    return true;
  }
  return false;
}

Response serve_file(const EmbeddedFile& file, bool gzip_ok) {
  Response r;
  r.status = 200;
  r.content_type = std::string(content_type_for(file.path));
  const EmbeddedFile* packed = nullptr;
  if (is_hashed_asset(file.path)) {
    // The build stores a gzip copy beside each asset, so no request pays for compressing it.
    packed = find_dashboard_file(std::string(file.path) + ".gz");
    r.headers.set("Cache-Control", std::string(kForever));
    if (packed) r.headers.set("Vary", "Accept-Encoding");
  } else {
    r.headers.set("Cache-Control", std::string(kAskAgain));
  }
  if (packed && gzip_ok) {
    r.body.assign(packed->bytes.data(), packed->bytes.size());
    r.headers.set("Content-Encoding", "gzip");
  } else {
    r.body.assign(file.bytes.data(), file.bytes.size());
  }
  r.headers.set("Content-Security-Policy", std::string(kDashboardPolicy));
  r.headers.set("X-Frame-Options", "DENY");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// A path under /api/ that no route of the API took: a mistyped or retired route, answered as the API
// answers (JSON), never with the app's page, which a client would fail to read as an answer.
Response unknown_api_path(const Request& req) {
  Json body = Json::object();
  body["error"] = "No such API route: " + req.method + " " + req.path;
  Response r = json_response(404, json::to_text(body));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

}  // namespace

const EmbeddedFile* find_dashboard_file(std::string_view path) {
  const auto files = dashboard_files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Response serve_dashboard_path(std::string_view path, bool gzip_ok) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string wanted = path.empty() ? std::string("index.html") : std::string(path);
  if (const auto* file = find_dashboard_file(wanted)) return serve_file(*file, gzip_ok);
  if (const auto* index = find_dashboard_file(wanted + "/index.html")) return serve_file(*index, gzip_ok);
  if (wanted.find('.') == std::string::npos) {
    if (const auto* shell = find_dashboard_file("index.html")) return serve_file(*shell, gzip_ok);
  }
  Response missing;
  missing.status = 404;
  missing.body = "Not found";
  return missing;
}

void dashboard_routes(Router& router) {
  router.get("/loader", Access::Public, [](Request&) -> boost::asio::awaitable<Response> {
    Response r;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::string(kLoaderPage);
    co_return r;
  });
  router.get("/", Access::Public, [](Request& req) -> boost::asio::awaitable<Response> {
    co_return serve_dashboard_path("index.html", accepts_gzip(req.headers.get("Accept-Encoding")));
  });
  for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    for (std::string_view pattern : {"/api", "/api/{*path}"}) {
      router.route(method, pattern, Access::Public,
                   [](Request& req) -> boost::asio::awaitable<Response> { co_return unknown_api_path(req); });
    }
  }
  router.get("/{*path}", Access::Public, [](Request& req) -> boost::asio::awaitable<Response> {
    co_return serve_dashboard_path(req.path_param("path"), accepts_gzip(req.headers.get("Accept-Encoding")));
  });
}

}  // namespace qv::gateway
