// The configuration loader: the TOML reader of the configuration file, then the whole load (defaults,
// the file's tables folded in, environment overrides) of the same text. The file is the user's to
// edit by hand, so any text must end in a configuration or an error that names the problem.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "gateway/src/config/file_config.hpp"
#include "gateway/src/config/load.hpp"

namespace {

using namespace qv::gateway::config;

// The loader reads a path; an in-memory file keeps the disk out of every execution.
struct MemoryFile {
  int fd = ::memfd_create("qv-fuzz-config", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  bool put(std::string_view text) const {
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  }
};

std::optional<std::string> no_environment(const std::string& name) {
  if (name == "HOME") return "/nonexistent-home";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv::fuzz::bytes(data, size);
  auto parsed = parse_file_config(text);
  if (!parsed) qv::fuzz::require(!parsed.error().joined().empty(), "a refused configuration says nothing");

  static const MemoryFile file;
  qv::fuzz::require(file.put(text), "cannot write the in-memory configuration file");
  auto loaded = load_config(file.path, no_environment);
  // The loader fails exactly where the reader does: a text that does not parse (not UTF-8 included)
  // never starts anything on the defaults.
  if (parsed) qv::fuzz::require(loaded.has_value(), "the loader refuses a text the reader accepts");
  if (!parsed) qv::fuzz::require(!loaded.has_value(), "the loader accepts a text the reader refuses");
  return 0;
}
