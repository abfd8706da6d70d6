#pragma once
// The web dashboard, compiled into the program: files served from memory at the root of the router,
// without authentication. A path without a dot that names no file is a client-side route and gets the
// application shell `index.html`; a path under /api/ never does.

#include <span>
#include <string_view>

#include "gateway/src/server/router.hpp"

namespace qv::gateway {

// One embedded file; `path` is relative to the tree's root with "/" separators.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The embedded tree, sorted by path (generated at build time from the dashboard's build output).
std::span<const EmbeddedFile> dashboard_files();

// The file at exactly `path` (case-sensitive), or nullptr.
const EmbeddedFile* find_dashboard_file(std::string_view path);

// The Content-Type for a file path, by its extension (any letter case); "application/octet-stream"
// when unknown.
std::string_view content_type_for(std::string_view path);

// Leading and trailing "/" removed; the file, else "<path>/index.html", else the shell for a path
// without any ".", else 404 "Not found". A file under assets/ is kept a year by the browser
// (immutable) and, when `gzip_ok` and the tree holds "<path>.gz", sent as that gzip copy; anything
// else is asked for again on every load (no-cache).
Response serve_dashboard_path(std::string_view path, bool gzip_ok = false);

// GET /loader (a fixed page that moves on to "/"), GET /, 404 JSON for any /api path no other route
// took (every method), and the catch-all GET /{*path}.
void dashboard_routes(Router& router);

}  // namespace qv::gateway
