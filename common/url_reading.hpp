#pragma once
// Boost.URL (1.81) lets a dotted address be followed by more name: it reads
// "http://127.0.0.1.example.net/x" as host 127.0.0.1 and path ".example.net/x", where libcurl and
// browsers take the whole name as the host and connect wherever it resolves. Whatever judges a URL
// by its host (where a key may go, which domains a tool may reach, whether a redirect stays on one
// site) refuses such a reading instead of judging a host the request never goes to.

#include <boost/url/url_view_base.hpp>

namespace qv {

// After an authority the path is empty or starts with "/"; anything else is a host read short.
inline bool host_read_short(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return false;
  const auto path = url.encoded_path();
  return !path.empty() && path.front() != '/';
}

}  // namespace qv
