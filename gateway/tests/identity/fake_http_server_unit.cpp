// The shared loopback fake HTTP server is compiled into the credentials tests; the gateway tests
// need their own copy of it, built here once.
#include "credentials/tests/support/fake_http_server.cpp"  // NOLINT(bugprone-suspicious-include)
