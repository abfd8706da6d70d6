#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "common/url_reading.hpp"

namespace qv {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A stream's reader that lags this far behind pauses the transfer, so a slow consumer slows the
// server instead of filling memory.
constexpr size_t kPauseAt = 256 * 1024;

bool header_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string http_status_text(int status) {
  static const std::unordered_map<int, const char*> kReasons = {{100, "Continue"},
                                                                {101, "Switching Protocols"},
                                                                {200, "OK"},
                                                                {201, "Created"},
                                                                {202, "Accepted"},
                                                                {203, "Non Authoritative Information"},
                                                                {204, "No Content"},
                                                                {205, "Reset Content"},
                                                                {206, "Partial Content"},
                                                                {300, "Multiple Choices"},
                                                                {301, "Moved Permanently"},
                                                                {302, "Found"},
                                                                {303, "See Other"},
                                                                {304, "Not Modified"},
                                                                {307, "Temporary Redirect"},
                                                                {308, "Permanent Redirect"},
                                                                {400, "Bad Request"},
                                                                {401, "Unauthorized"},
                                                                {402, "Payment Required"},
                                                                {403, "Forbidden"},
                                                                {404, "Not Found"},
                                                                {405, "Method Not Allowed"},
                                                                {406, "Not Acceptable"},
                                                                {407, "Proxy Authentication Required"},
                                                                {408, "Request Timeout"},
                                                                {409, "Conflict"},
                                                                {410, "Gone"},
                                                                {411, "Length Required"},
                                                                {412, "Precondition Failed"},
                                                                {413, "Payload Too Large"},
                                                                {414, "URI Too Long"},
                                                                {415, "Unsupported Media Type"},
                                                                {416, "Range Not Satisfiable"},
                                                                {417, "Expectation Failed"},
                                                                {418, "I'm a teapot"},
                                                                {421, "Misdirected Request"},
                                                                {422, "Unprocessable Entity"},
                                                                {423, "Locked"},
                                                                {424, "Failed Dependency"},
                                                                {426, "Upgrade Required"},
                                                                {428, "Precondition Required"},
                                                                {429, "Too Many Requests"},
                                                                {431, "Request Header Fields Too Large"},
                                                                {451, "Unavailable For Legal Reasons"},
                                                                {500, "Internal Server Error"},
                                                                {501, "Not Implemented"},
                                                                {502, "Bad Gateway"},
                                                                {503, "Service Unavailable"},
                                                                {504, "Gateway Timeout"},
                                                                {505, "HTTP Version Not Supported"},
                                                                {506, "Variant Also Negotiates"},
                                                                {507, "Insufficient Storage"},
                                                                {508, "Loop Detected"},
                                                                {510, "Not Extended"},
                                                                {511, "Network Authentication Required"}};
  auto it = kReasons.find(status);
  return std::to_string(status) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return {};
}

// One transfer, shared by the engine thread (which drives it) and the coroutine awaiting it.
struct HttpTransfer {
  // Set before the transfer starts; afterwards touched only on the engine thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  HttpLimits limits;
  bool streaming = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point last_activity;
  bool added = false;
  bool cancelled = false;              // read under `m` once finished
  std::optional<std::string> refusal;  // why a callback stopped the transfer
  bool truncated = false;              // the body callback stopped at the size bound on purpose
  // GET and HEAD change nothing on the server, so they may be sent again after a lost answer.
  bool resendable = false;
  int attempts = 0;           // requests curl began to send since the transfer was last added
  bool fresh_retry = false;   // `run` is to add the transfer again, on a new connection
  bool retried = false;       // it was, once: never again
  bool sent_earlier = false;  // some of the request went out on the connection that died
  Clock::time_point started;  // when the transfer was first added

  std::mutex m;
  // Guarded by `m`.
  int status = 0;
  HttpHeaders headers;
  bool head_done = false;
  std::string body;  // whole-body calls: all of it; streams: what the reader has not taken yet
  size_t body_total = 0;
  bool paused = false;
  bool finished = false;
  std::optional<Error> error;
  std::optional<asio::any_completion_handler<void()>> waiter;
  std::optional<asio::any_io_executor> waiter_work;

  ~HttpTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Resumes the awaiting coroutine, if there is one. Call with `m` held.
  void wake() {
    if (!waiter) return;
    auto handler = std::move(*waiter);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) set and reset with waiter
    auto work = std::move(*waiter_work);
    waiter.reset();
    waiter_work.reset();
    asio::post(work, [h = std::move(handler)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)();
    });
  }
};

using Transfer = HttpTransfer;

class HttpTransferEngine : public std::enable_shared_from_this<HttpTransferEngine> {
 public:
  HttpTransferEngine() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
    multi_ = curl_multi_init();
    if (multi_) thread_ = std::thread([this] { run(); });
  }
  ~HttpTransferEngine() { shutdown(); }

  Result<std::shared_ptr<Transfer>> start(HttpRequest request, HttpLimits limits, bool streaming);
  void cancel(const std::shared_ptr<Transfer>& t) { command(Command::Cancel, t); }
  void resume(const std::shared_ptr<Transfer>& t) { command(Command::Resume, t); }

  // Waits until `ready` holds for the transfer; a cancellation signal on the awaiting coroutine
  // cancels the transfer (which then finishes, so the wait ends). Not a coroutine itself, and its
  // callers keep the returned awaitable in a variable before awaiting it: g++ 12 destroys the
  // temporaries of a co_await expression twice (here a shared_ptr held by the initiation).
  template <class Ready>
  asio::awaitable<void> wait_until(std::shared_ptr<Transfer> t, Ready ready) {
    std::weak_ptr<HttpTransferEngine> self = weak_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [self, t, ready](auto handler) {
          auto work =
              asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          std::unique_lock lock(t->m);
          if (ready(*t)) {
            lock.unlock();
            asio::post(work, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          t->waiter.emplace(std::move(handler));
          // The type-erased handler puts its own cancellation state into the awaiting coroutine's
          // slot, so the transfer's canceller goes into the erased handler's slot.
          auto slot = asio::get_associated_cancellation_slot(*t->waiter);
          if (slot.is_connected()) {
            slot.assign([self, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
              auto engine = self.lock();
              auto transfer = weak.lock();
              if (engine && transfer) engine->cancel(transfer);
            });
          }
          t->waiter_work.emplace(std::move(work));
        },
        asio::use_awaitable);
  }

  void shutdown() {
    {
      std::lock_guard lock(commands_m_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (thread_.joinable()) {
      curl_multi_wakeup(multi_);
      thread_.join();
    }
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

 private:
  enum class Command { Add, Cancel, Resume };

  void command(Command c, const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(commands_m_);
    if (stopping_) return;
    commands_.emplace_back(c, t);
    curl_multi_wakeup(multi_);
  }

  void run();
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
  // Finishes a transfer that failed on its way (curl's error, a callback's refusal, silence past the
  // idle limit), marking the error when the request had gone out and no answer came.
  void fail_transfer(const std::shared_ptr<Transfer>& t, Error error);
  void restart_fresh(const std::shared_ptr<Transfer>& t);

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_before_request(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex commands_m_;
  bool stopping_ = false;  // guarded by commands_m_
  std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

size_t HttpTransferEngine::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->last_activity = Clock::now();
  std::lock_guard lock(t->m);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer's headers are not the final answer's.
    t->headers.clear();
    return line.size();
  }
  std::string_view text = trim_ascii(line);
  if (text.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = static_cast<int>(code);
      t->head_done = true;
      if (t->streaming) t->wake();
    }
    return line.size();
  }
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_ascii(text.substr(0, colon))),
                            std::string(trim_ascii(text.substr(colon + 1))));
  }
  return line.size();
}

size_t HttpTransferEngine::on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = Clock::now();
  std::lock_guard lock(t->m);
  if (t->streaming && t->body.size() >= kPauseAt) {
    // curl keeps these bytes and hands them over again once the transfer is resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->body_total + n > t->limits.max_body_bytes) {
    if (t->limits.truncate_at_max_body && !t->streaming) {
      size_t keep = t->limits.max_body_bytes - t->body_total;
      t->body.append(data, keep);
      t->body_total += keep;
      t->truncated = true;
      return 0;  // stops the transfer; `run` counts it as a success
    }
    t->refusal = fmt::format("the answer body is larger than {} bytes", t->limits.max_body_bytes);
    return 0;
  }
  t->body.append(data, n);
  t->body_total += n;
  if (t->streaming) t->wake();
  return n;
}

curl_socket_t HttpTransferEngine::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->limits.address_policy) {
    char ip[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
    }
    if (ip[0] == '\0' || !t->limits.address_policy(ip, port)) {
      t->refusal =
          fmt::format("connecting to the address {} is not allowed", ip[0] ? ip : "of an unknown kind");
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// Called before every request curl sends for the transfer. A second one within one run of the
// transfer is curl sending the request again by itself: a kept connection died before any answer
// came. Whether the server had acted on it cannot be known once some of it went out, so only a
// request that changes nothing (GET, HEAD), or one of which no byte went out, is sent again, and
// then by `run`, once, on a new connection; any other stops the transfer with the reason.
int HttpTransferEngine::on_before_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
  long sent = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &sent);
  if (t->retried) {
    t->refusal = "the server closed the connection again before answering";
  } else if (t->resendable || sent == 0) {
    t->fresh_retry = true;
    t->sent_earlier = sent > 0;
  } else {
    t->refusal =
        "the server closed the connection after the request was sent, without answering; the request was not "
        "sent again, as the server may have acted on it";
  }
  return CURL_PREREQFUNC_ABORT;
}

Result<std::shared_ptr<Transfer>> HttpTransferEngine::start(HttpRequest request, HttpLimits limits,
                                                            bool streaming) {
  if (!multi_) return fail("the HTTP client could not be initialised");
  auto t = std::make_shared<Transfer>();
  t->limits = std::move(limits);
  t->streaming = streaming;
  t->request_body = std::move(request.body);
  t->easy = curl_easy_init();
  if (!t->easy) return fail("the HTTP client could not be initialised");

  for (const auto& [name, value] : request.headers) {
    // A header value that could end the line would let its text forge other headers.
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos ||
        !header_text_ok(value)) {
      return fail("the request header `{}` is not a valid header", header_text_ok(name) ? name : "?");
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Large bodies would otherwise wait for an interim answer that many servers never send.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  // A body goes out with the content type the caller gave or none, never curl's form type.
  bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                           [](const auto& h) { return ascii_iequals(h.first, "content-type"); });
  if (!typed) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

  CURL* c = t->easy;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect_timeout.count()));
  if (!streaming && t->limits.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t->limits.total_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpTransferEngine::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpTransferEngine::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &HttpTransferEngine::on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &HttpTransferEngine::on_before_request);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());
  if (t->limits.address_policy) {
    // Through a proxy the policy would judge the proxy's address and never the target's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // A pooled connection was checked against another transfer's policy, or none.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }

  const std::string& method = request.method;
  t->resendable = method == "GET" || method == "HEAD";
  bool sends_body = !t->request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || sends_body) {
    if (sends_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  {
    std::lock_guard lock(commands_m_);
    if (stopping_) return fail("the HTTP client was shut down");
    commands_.emplace_back(Command::Add, t);
    curl_multi_wakeup(multi_);
  }
  return t;
}

void HttpTransferEngine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
  if (t->added) {
    curl_multi_remove_handle(multi_, t->easy);
    t->added = false;
  }
  active_.erase(t->easy);
  std::lock_guard lock(t->m);
  if (t->finished) return;
  t->finished = true;
  if (error) {
    t->error = t->refusal ? Error(*t->refusal, error->kind()) : std::move(*error);
  }
  t->wake();
}

void HttpTransferEngine::fail_transfer(const std::shared_ptr<Transfer>& t, Error error) {
  // Once a request went out, whether the server acted on it cannot be known; the caller decides by
  // the mark whether asking again is worth it. Nothing went out from a connection refused, a TLS
  // handshake or an address refused; an answer whose head came is an answer.
  long sent = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &sent);
  bool answered;
  {
    std::lock_guard lock(t->m);
    answered = t->head_done;
  }
  if (!answered && (sent > 0 || t->sent_earlier)) error.set_kind(ErrorKind::NoAnswerAfterSend);
  finish(t, std::move(error));
}

// Adds a transfer that curl was stopped from repeating on its dead connection again, now on a
// connection of its own. Nothing of the first answer arrived, so there is nothing to undo.
void HttpTransferEngine::restart_fresh(const std::shared_ptr<Transfer>& t) {
  curl_multi_remove_handle(multi_, t->easy);
  t->fresh_retry = false;
  t->retried = true;
  t->attempts = 0;
  t->errbuf[0] = '\0';
  t->last_activity = Clock::now();
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  if (!t->streaming && t->limits.total_timeout.count() > 0) {
    // The total bound covers both tries together.
    auto left = t->limits.total_timeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->started);
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    t->added = false;
    finish(t, Error("the transfer could not be started again"));
  }
}

void HttpTransferEngine::run() {
  while (true) {
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
    bool stop;
    {
      std::lock_guard lock(commands_m_);
      commands.swap(commands_);
      stop = stopping_;
    }
    for (auto& [command, t] : commands) {
      switch (command) {
        case Command::Add:
          t->started = t->last_activity = Clock::now();
          if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            finish(t, Error("the transfer could not be started"));
          } else {
            t->added = true;
            active_.emplace(t->easy, t);
          }
          break;
        case Command::Cancel:
          if (active_.contains(t->easy)) {
            t->cancelled = true;
            finish(t, Error("the request was cancelled"));
          }
          break;
        case Command::Resume:
          if (active_.contains(t->easy)) {
            bool was_paused;
            {
              std::lock_guard lock(t->m);
              was_paused = t->paused;
              t->paused = false;
            }
            t->last_activity = Clock::now();
            // May call the body callback at once, which takes the transfer's lock.
            if (was_paused) curl_easy_pause(t->easy, CURLPAUSE_CONT);
          }
          break;
      }
    }
    if (stop) {
      std::vector<std::shared_ptr<Transfer>> left;
      for (auto& [easy, t] : active_) left.push_back(t);
      for (auto& t : left) finish(t, Error("the HTTP client was shut down"));
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      CURLcode rc = msg->data.result;
      if (t->fresh_retry && !t->cancelled) {
        restart_fresh(t);
        continue;
      }
      if (rc == CURLE_OK || t->truncated) {
        finish(t, std::nullopt);
      } else {
        fail_transfer(t, Error(t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc))));
      }
    }

    // Idle limits: curl's own low-speed check averages over seconds and would be late.
    auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<Transfer>> idle;
    for (auto& [easy, t] : active_) {
      auto limit = t->limits.idle_timeout;
      if (limit.count() <= 0) continue;
      {
        std::lock_guard lock(t->m);
        if (t->paused) continue;
      }
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_activity);
      if (quiet >= limit) {
        idle.push_back(t);
      } else {
        wait = std::min(wait, limit - quiet);
      }
    }
    for (auto& t : idle) {
      fail_transfer(t,
                    Error(fmt::format("no data from the server for {} ms", t->limits.idle_timeout.count())));
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }
}

HttpStream::HttpStream(std::shared_ptr<HttpTransferEngine> engine, std::shared_ptr<HttpTransfer> transfer,
                       int status, HttpHeaders headers)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

HttpStream::~HttpStream() {
  bool running;
  {
    std::lock_guard lock(transfer_->m);
    running = !transfer_->finished;
  }
  if (running) engine_->cancel(transfer_);
}

asio::awaitable<Result<std::optional<std::string>>> HttpStream::read() {
  auto& t = *transfer_;
  while (true) {
    {
      std::lock_guard lock(t.m);
      if (!t.body.empty()) {
        std::string piece = std::move(t.body);
        t.body.clear();
        if (t.paused) engine_->resume(transfer_);
        co_return std::optional<std::string>(std::move(piece));
      }
      if (t.finished) {
        if (t.error) co_return fail(*t.error);
        co_return std::optional<std::string>();
      }
    }
    auto arrival = engine_->wait_until(transfer_, [](Transfer& x) { return !x.body.empty() || x.finished; });
    co_await std::move(arrival);
  }
}

std::function<void()> HttpStream::stopper() const {
  return
      [engine = std::weak_ptr<HttpTransferEngine>(engine_), transfer = std::weak_ptr<Transfer>(transfer_)] {
        auto e = engine.lock();
        auto t = transfer.lock();
        if (e && t) e->cancel(t);
      };
}

asio::awaitable<std::string> HttpStream::read_rest() {
  std::string all;
  while (true) {
    auto piece = co_await read();
    if (!piece || !*piece) break;
    all += **piece;
  }
  co_return all;
}

HttpClient::HttpClient() : engine_(std::make_shared<HttpTransferEngine>()) {}

HttpClient::~HttpClient() {
  engine_->shutdown();
}

namespace {

asio::awaitable<Result<HttpResponse>> send_once(std::shared_ptr<HttpTransferEngine> engine,
                                                HttpRequest request, HttpLimits limits) {
  auto started = engine->start(std::move(request), std::move(limits), false);
  if (!started) co_return fail(std::move(started.error()));
  auto t = *started;
  auto done = engine->wait_until(t, [](Transfer& x) { return x.finished; });
  co_await std::move(done);
  std::lock_guard lock(t->m);
  if (!t->head_done || t->cancelled)
    co_return fail(t->error ? *t->error : Error("the server sent no answer"));
  HttpResponse response;
  response.status = t->status;
  response.headers = std::move(t->headers);
  if (t->error) {
    response.body_error = *t->error;
  } else {
    response.body = std::move(t->body);
    response.body_truncated = t->truncated;
  }
  co_return response;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<boost::urls::url> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return fail("the request URL cannot be used to follow a redirect: {}", b.error().message());
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return fail("the redirect target `{}` is not a valid URL", location);
  boost::urls::url out;
  auto r = boost::urls::resolve(*b, *ref, out);
  if (!r) return fail("the redirect target `{}` cannot be resolved: {}", location, r.error().message());
  out.remove_fragment();
  if (host_read_short(out)) return fail("the redirect target `{}` is not a valid URL", location);
  return out;
}

std::string origin_of(const boost::urls::url_view& u) {
  std::string port = u.has_port() ? std::string(u.port()) : (u.scheme() == "https" ? "443" : "80");
  return ascii_lower(u.scheme()) + "://" + ascii_lower(u.encoded_host()) + ":" + port;
}

// Turns `request` into the next hop when `status` and `location` make an answer a redirect to follow
// under `limits`: true then, false for an answer to hand back as it is, an error when the redirect
// must not or cannot be followed.
Result<bool> next_hop(HttpRequest& request, const HttpLimits& limits, int status, const std::string& location,
                      int hop) {
  if (limits.max_redirects <= 0 || !is_redirect(status) || location.empty()) return false;
  if (hop >= limits.max_redirects) return fail("too many redirects (more than {})", limits.max_redirects);
  auto next = resolve_location(request.url, location);
  if (!next) return fail(std::move(next.error()));
  if (limits.redirect_check) {
    auto allowed = limits.redirect_check(next->buffer());
    if (!allowed) return fail(std::move(allowed.error()));
  }
  bool to_get = (status == 303 && request.method != "HEAD") ||
                ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const auto& h) {
      return ascii_iequals(h.first, "content-type") || ascii_iequals(h.first, "content-length");
    });
  }
  auto current = boost::urls::parse_uri(request.url);
  if (!current || host_read_short(*current) || origin_of(*current) != origin_of(*next)) {
    // Credentials meant for one site must not follow a redirect to another.
    std::erase_if(request.headers, [](const auto& h) {
      return ascii_iequals(h.first, "authorization") || ascii_iequals(h.first, "cookie") ||
             ascii_iequals(h.first, "proxy-authorization");
    });
  }
  request.url = std::string(next->buffer());
  return true;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request, HttpLimits limits) {
  auto deadline = Clock::now() + limits.total_timeout;
  for (int hop = 0;; ++hop) {
    if (hop > 0 && limits.total_timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        co_return fail("the request timed out after {} ms", limits.total_timeout.count());
      limits.total_timeout = left;
    }
    auto once = send_once(engine_, request, limits);
    auto answer = co_await std::move(once);
    if (!answer) co_return answer;
    auto followed = next_hop(request, limits, answer->status, answer->header("location"), hop);
    if (!followed) co_return fail(std::move(followed.error()));
    if (!*followed) co_return answer;
  }
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> HttpClient::open_stream(HttpRequest request,
                                                                             HttpLimits limits) {
  for (int hop = 0;; ++hop) {
    auto started = engine_->start(request, limits, true);
    if (!started) co_return fail(std::move(started.error()));
    auto t = *started;
    auto head = engine_->wait_until(t, [](Transfer& x) { return x.head_done || x.finished; });
    co_await std::move(head);
    int status;
    HttpHeaders headers;
    {
      std::lock_guard lock(t->m);
      if (!t->head_done) co_return fail(t->error ? *t->error : Error("the server sent no answer"));
      status = t->status;
      headers = t->headers;
    }
    std::string location;
    for (const auto& [n, v] : headers) {
      if (ascii_iequals(n, "location")) {
        location = v;
        break;
      }
    }
    // A redirect's own body is dropped with its stream.
    std::unique_ptr<HttpStream> stream(new HttpStream(engine_, std::move(t), status, std::move(headers)));
    auto followed = next_hop(request, limits, status, location, hop);
    if (!followed) co_return fail(std::move(followed.error()));
    if (!*followed) co_return stream;
  }
}

}  // namespace qv
