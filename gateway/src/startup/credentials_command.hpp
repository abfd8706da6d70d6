#pragma once
// `quorvessan-world credentials set|get|list|migrate`: the credential store from the terminal.
// set, get and list work on the store `[credentials] backend` chooses, as the gateway would (the
// configuration file is read when it is there, never created); migrate names both of its stores.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/startup/command_line.hpp"

namespace qv::gateway {

// The VALUE of `credentials set KEY -`: the secret is read from standard input.
inline constexpr std::string_view kFromStandardInput = "-";

// set: stores the value and prints "OK"; a value of "-" is read from `in` instead (a terminal: one
// line, echo off, after a prompt on `err`; otherwise everything up to its end), less one trailing
// line end, and an empty one is refused. get: prints the value. list: prints the store's keys, one
// a line, in ascending order (names only, never a value), saying on `err` when there are none. A
// store error (a missing entry included) is returned.
Status run_credentials_command(const CredentialsCommand& command, credentials::KeyringStore& store,
                               std::FILE* out, std::FILE* err, std::FILE* in);

// Copies every key `from` holds into `to`, replacing what `to` held under the same key, and reads each
// back from `to` before it counts. Prints "copied <key>" for each (never a value) and a last line
// with the count and what to do next. Nothing is removed from `from`. The first key that cannot be
// read, written or read back ends the copy with an error naming it; the keys before it are in both.
Status migrate_secrets(const credentials::KeyringStore& from, std::string_view from_name,
                       credentials::KeyringStore& to, std::string_view to_name, std::FILE* out);

// The whole subcommand as main runs it: the configuration (`config_option` as --config gave it), the
// store or stores, and for migrate the home folder's lock (the gateway must not run meanwhile).
Status run_credentials_from_terminal(const CredentialsCommand& command,
                                     const std::optional<std::string>& config_option, std::FILE* out,
                                     std::FILE* err);

}  // namespace qv::gateway
