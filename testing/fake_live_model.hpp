#pragma once
// A loopback stand-in for the live speech model service: a WebSocket server on 127.0.0.1 that records
// what each connection sends (the setup message first) and plays a script to it after the setup.
//
//   FakeLiveModel model({LiveStep::text(R"({"setupComplete":{}})"), LiveStep::await(), LiveStep::close()});
//   // point the client at model.base_url() ("ws://127.0.0.1:<port>")
//   model.wait_received(2);  model.received();  model.targets();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/waits.hpp"

namespace qv::test {

struct LiveStep {
  enum class Kind { Text, Binary, Await, Close } kind;
  std::string data;
  static LiveStep text(std::string d) { return {Kind::Text, std::move(d)}; }
  static LiveStep binary(std::string d) { return {Kind::Binary, std::move(d)}; }
  // Waits for the client's next message (recorded like every other).
  static LiveStep await() { return {Kind::Await, {}}; }
  // A close frame; the connection then ends.
  static LiveStep close() { return {Kind::Close, {}}; }
};

class FakeLiveModel {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit FakeLiveModel(std::vector<LiveStep> script);
  ~FakeLiveModel();
  FakeLiveModel(const FakeLiveModel&) = delete;
  FakeLiveModel& operator=(const FakeLiveModel&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>"
  std::string base_url() const;
  // The request target (path and query) of every connection, in order.
  std::vector<std::string> targets() const;
  // Every text message received, over all connections, in order.
  std::vector<std::string> received() const;
  // Connections whose client has gone (closed or dropped).
  int finished() const;
  // Waits until `count` messages were received; false after `timeout`.
  bool wait_received(size_t count, std::chrono::milliseconds timeout = patience()) const;
  bool wait_finished(int count, std::chrono::milliseconds timeout = patience()) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace qv::test
