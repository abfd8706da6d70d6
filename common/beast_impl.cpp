// Beast's non-template parts (the HTTP parser, field tables, the WebSocket frame helpers, the deflate
// streams), compiled once for the whole program instead of inline in every file that includes Beast:
// every target defines BOOST_BEAST_SEPARATE_COMPILATION (see cmake/targets.cmake).
#include <boost/beast/src.hpp>
