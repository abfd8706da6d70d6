// Asio's TLS layer, compiled once (see common/asio_impl.cpp); only the live model client uses it.
#include <boost/asio/ssl/impl/src.hpp>
