#include "gateway/src/startup/credentials_command.hpp"

namespace qv::gateway {

Status run_credentials_command(const CredentialsCommand& command, credentials::KeyringStore& store, std::FILE* out,
                               std::FILE* err) {
  switch (command.action) {
    case CredentialsCommand::Action::Set: {
      auto stored = store.set(command.key, credentials::SecretString(command.value));
      if (!stored) return stored;
      std::fputs("OK\n", out);
      return {};
    }
    case CredentialsCommand::Action::Get: {
      auto value = store.get(command.key);
      if (!value) return tl::unexpected(value.error());
      std::fwrite(value->view().data(), 1, value->size(), out);
      std::fputc('\n', out);
      return {};
    }
    case CredentialsCommand::Action::List:
      std::fputs("Keyring backend does not support listing keys; use 'get <key>' for known keys.\n", err);
      return {};
  }
  return {};
}

}  // namespace qv::gateway
