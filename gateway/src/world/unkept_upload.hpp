#pragma once
// An uploaded file whose record the database refused is taken back too: the upload's answer says
// nothing was kept, and `uploads/` must then hold nothing of it.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway {

// Removes the file `path` an upload stored, on `pool` (none: on the caller's thread). A file that is
// already gone is no error; a removal that fails is logged as a warning.
boost::asio::awaitable<void> remove_unkept_upload(boost::asio::thread_pool* pool, std::filesystem::path path);

}  // namespace qv::gateway
