#pragma once
// A companion program run by a test the way its host runs it: commands written to its standard
// input one line at a time, events read from its standard output as they come, standard error kept
// in a file for the failure message. Each wait is bounded; the child is killed and reaped at the end.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly the environment `env` ("NAME=value" entries).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line);
  void write_raw(const std::string& bytes);
  void close_stdin();
  // Stops reading: the child's later writes to standard output fail.
  void close_stdout();
  // The next line of standard output without its line feed; none at its end or after `wait`.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Every line until standard output ends.
  std::vector<std::string> rest(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Waits for the exit and answers its status (-1 after `wait`, when the child is killed).
  int wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(60));
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::filesystem::path err_path_;
  std::string buffer_;
  bool out_ended_ = false;
  std::optional<int> status_;
};

}  // namespace qv::test
