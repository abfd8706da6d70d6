#include "testing/fake_cli.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qv::test {

std::filesystem::path fake_cli_binary() { return QV_FAKE_CLI_PATH; }

FakeCliOnPath::FakeCliOnPath(std::initializer_list<std::string> names, bool alone_on_path) {
  for (const auto& name : names) {
    // A copy, not a link: the fake finds its scenario beside the file it was started from.
    std::filesystem::copy_file(fake_cli_binary(), program(name));
    std::filesystem::permissions(program(name), std::filesystem::perms::owner_all);
  }
  const char* old = std::getenv("PATH");
  std::string path = dir_.path().string();
  if (!alone_on_path && old && *old) path += std::string(":") + old;
  path_.set("PATH", path);
}

void FakeCliOnPath::set_scenario(const std::string& name, const nlohmann::ordered_json& scenario) const {
  dir_.write(name + ".scenario.json", scenario.dump());
}

nlohmann::ordered_json FakeCliOnPath::record(const std::string& name) const {
  std::ifstream f(record_path(name), std::ios::binary);
  if (!f) return nullptr;
  return nlohmann::ordered_json::parse(f, nullptr, false);
}

}  // namespace qv::test
