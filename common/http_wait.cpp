/*
 * Builds the client on first call, thread-safely; later calls share it.
 */
#include "common/http_wait.hpp"

namespace qv {

HttpClient& process_http_client() {
  static HttpClient client;
  return client;
}

}  // namespace qv
