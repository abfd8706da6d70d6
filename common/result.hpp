#pragma once
// Errors as values. An `Error` is a chain of messages: the outermost context first, the root cause
// last. Code adds context on the way up (`.context("open vault")`) instead of throwing.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace qv {

// What kind of failure an error is, where a caller must act on that and not on the words, which
// change as context is added and are another layer's to choose. Most errors are `Other`.
enum class ErrorKind : unsigned char {
  Other,
  // A request went out and the connection ended, or its time ran out, before any answer came: the
  // server may or may not have acted on it, and the same request may well be answered later.
  NoAnswerAfterSend,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error in an outer message; the old messages become its causes.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  // The outermost message alone.
  const std::string& message() const;
  // The messages below the outermost one, outermost first.
  std::vector<std::string> causes() const {
    return {chain_.begin() + (chain_.empty() ? 0 : 1), chain_.end()};
  }
  const std::vector<std::string>& chain() const { return chain_; }
  // Kept whatever context is added on the way up.
  ErrorKind kind() const { return kind_; }
  void set_kind(ErrorKind kind) { kind_ = kind; }

  // "outer: cause: root", for log lines.
  std::string joined() const;
  // The process-exit rendering:
  //   Error: outer
  //
  //   Caused by:
  //       cause            (several causes are numbered "0: ", "1: ", …)
  std::string render() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

// Adds an outer message to a failed result and passes a good one through:
//   return with_context(read_file(p), "read config");
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

}  // namespace qv
