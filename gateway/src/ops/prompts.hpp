#pragma once
// The questions an interactive command asks at the terminal. The wizard talks only to this
// interface, so that tests can answer from a script.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::gateway::ops {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Yes or no; Enter alone takes `default_yes`.
  virtual Result<bool> confirm(std::string_view question, bool default_yes) = 0;
  // One of `items` (never empty), as its index; starts on `default_index`.
  virtual Result<std::size_t> select(std::string_view question, const std::vector<std::string>& items,
                                     std::size_t default_index) = 0;
  // One line of text that starts out as `initial`, which may be edited or accepted; never empty.
  virtual Result<std::string> input(std::string_view question, std::string_view initial) = 0;
  // One line typed without echo; never empty.
  virtual Result<std::string> password(std::string_view question) = 0;
};

// Asks on the terminal: keys are read from standard input, which must be a terminal (it is put in
// raw mode for each question and restored after), and everything is written to standard error.
// Escape and "q" do not leave a question; Ctrl-C and Ctrl-D end it with an error.
std::unique_ptr<Prompter> terminal_prompter();

}  // namespace qv::gateway::ops
