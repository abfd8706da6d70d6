// Asio's implementation, compiled once for the whole program (every target defines
// BOOST_ASIO_SEPARATE_COMPILATION, so the headers elsewhere only declare it).
#include <boost/asio/impl/src.hpp>
