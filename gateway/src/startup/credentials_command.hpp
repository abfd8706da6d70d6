#pragma once
// `quorvessan-world credentials set|get|list`: the key-value credential store from the terminal. It
// reads no configuration.

#include <cstdio>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/startup/command_line.hpp"

namespace qv::gateway {

// set: stores the value and prints "OK"; get: prints the value; list: explains on `err` that the
// keychain cannot enumerate its entries and succeeds. A store error (a missing entry included) is
// returned.
Status run_credentials_command(const CredentialsCommand& command, credentials::KeyringStore& store, std::FILE* out,
                               std::FILE* err);

}  // namespace qv::gateway
