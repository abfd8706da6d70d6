#pragma once
// The system instruction a voice session's live model runs under: a fixed persona, then a plain-text
// digest of the user's visible entities (the Personal Space marked) and their open missions, so the
// model can tie what the user says to the right entity by name.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qv::gateway {
struct ServerState;
}

namespace qv::gateway::voice {

// Ensures the user's Personal Space first (so the digest always names it), then builds the text.
// Never fails: without a world it is the persona and the empty-world line.
boost::asio::awaitable<std::string> build_voice_context(const ServerState& state, std::string workspace_id,
                                                        std::string principal);

// The voice context alone when `client_instruction` is absent or blank, else "<context>\n\n<client's
// instruction as sent>".
std::string merge_instruction(const std::string& voice_context,
                              const std::optional<std::string>& client_instruction);

}  // namespace qv::gateway::voice
