// Who the caller is, the caller's profile and onboarding answers, and the password change.

#include <spdlog/logger.h>

#include "common/time.hpp"
#include "gateway/src/api/auth/auth_api_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/accounts.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/server/rate_limit.hpp"
#include "gateway/src/server/store_refusal.hpp"
#include "gateway/src/state/record_locks.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::auth_api {
namespace {

using boost::asio::awaitable;
using identity::UserProfile;
using identity::WorkingStyle;

constexpr size_t kTextLimit = 2000;
constexpr size_t kAutonomyLimit = 64;
// A profile changes by read, change, write: each change holds this lock over all three, so a change
// made at the same moment from another session is applied to the profile this one left, not lost.
constexpr std::string_view kProfiles = "profiles";

// The account's profile (the default one when none is stored); 503 without a store or when the
// account cannot be read now, 404 when there is no account, each with its reason.
awaitable<api::Extracted<UserProfile>> load_profile(const ServerState& state, const std::string& user_id) {
  if (!state.auth_store) co_return tl::unexpected(error_response(503, kNoAccountStore));
  auto row = co_await state.auth_store->get_user_by_id(user_id);
  if (!row) co_return tl::unexpected(store_unreadable("account", row.error().joined()));
  if (!*row) co_return tl::unexpected(error_response(404, kNoAccount));
  co_return (*row)->profile.value_or(UserProfile{});
}

awaitable<std::optional<Response>> save_profile(const ServerState& state, const std::string& user_id,
                                                const UserProfile& profile) {
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  auto saved = co_await state.auth_store->set_user_profile(user_id, profile);
  if (!saved) co_return store_refused("profile", saved.error().joined());
  co_return std::nullopt;
}

// Loads the caller's profile after making sure a built-in principal has an account for it.
awaitable<api::Extracted<UserProfile>> owner_profile(const ServerState& state, const AuthContext& auth) {
  if (auto refused = co_await ensure_profile_owner(state, auth))
    co_return tl::unexpected(std::move(*refused));
  co_return co_await load_profile(state, auth.principal);
}

std::string now_text(const ServerState& state) {
  return now_rfc3339(state.auth_store->clock());
}

identity::OnboardingAnswers tidy_answers(const identity::OnboardingAnswers& given) {
  auto tidy = [](const std::optional<std::string>& text, size_t limit) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return identity::tidy_answer(*text, limit);
  };
  identity::OnboardingAnswers out;
  out.identity = tidy(given.identity, kTextLimit);
  out.intent = tidy(given.intent, kTextLimit);
  out.focus = tidy(given.focus, kTextLimit);
  out.autonomy = tidy(given.autonomy, kAutonomyLimit);
  // Only the two real choices are kept, in their canonical spelling.
  if (given.focus_choice) {
    auto style = identity::parse_working_style(*given.focus_choice);
    if (style == WorkingStyle::Holistic) out.focus_choice = "holistic";
    if (style == WorkingStyle::Linear) out.focus_choice = "linear";
  }
  return out;
}

std::string_view style_name(WorkingStyle style) {
  switch (style) {
    case WorkingStyle::Holistic:
      return "holistic";
    case WorkingStyle::Linear:
      return "linear";
    case WorkingStyle::Unset:
      break;
  }
  return "unset";
}

bool blank(const std::optional<std::string>& text) {
  return !text || identity::trim(*text).empty();
}

// Writes the identity and intent answers into the caller's empty personal-space narrative.
awaitable<void> seed_personal_space(const ServerState& state, const AuthContext& auth,
                                    const identity::OnboardingAnswers& answers) {
  if (!state.control_state) co_return;
  ControlState& world = *state.control_state;
  const bool changed = world.entities.write([&](std::vector<Entity>& entities) {
    return identity::seed_personal_space_narrative(entities, auth.workspace_id, auth.principal, answers);
  });
  if (!changed) co_return;
  auto synced = co_await sync_entities_to_store(world, services_or_none(state.world_services));
  if (!synced)
    auth_api_log()->warn("failed to persist personal space narrative seed error={}", synced.error().joined());
}

}  // namespace

awaitable<Response> me(const ServerState& state, Request&, const AuthContext& auth) {
  if (auto refused = co_await ensure_profile_owner(state, auth)) co_return std::move(*refused);
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // An account that cannot be read now is not a missing one: the caller is still signed in.
  auto row = co_await state.auth_store->get_user_by_id(auth.principal);
  if (!row) co_return store_unreadable("account", row.error().joined());
  if (!*row) co_return error_response(404, kNoAccount);
  const identity::AuthUser user = identity::to_auth_user(**row);
  co_return api::json_ok(MeResponse{user.user_id, user.username, user.workspace_id, user.email, user.phone,
                                    user.profile.value_or(UserProfile{})});
}

awaitable<Response> update_profile(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<UpdateProfileRequest>(req);
  if (!body) co_return std::move(body.error());
  auto held = co_await lock_collection(state.record_locks, kProfiles);
  auto profile = co_await owner_profile(state, auth);
  if (!profile) co_return std::move(profile.error());
  if (body->working_style) {
    auto style = identity::parse_working_style(*body->working_style);
    if (!style) co_return error_response(400, "workingStyle must be \"holistic\", \"linear\" or \"unset\"");
    profile->working_style = *style;
  }
  auto replace = [](std::optional<std::string>& field, const std::optional<std::string>& given) {
    if (given) field = identity::tidy_answer(*given, kTextLimit);
  };
  replace(profile->display_name, body->display_name);
  replace(profile->role, body->role);
  replace(profile->primary_intent, body->primary_intent);
  if (body->show_all_nav) profile->show_all_nav = *body->show_all_nav;
  if (body->mark_onboarded.value_or(false) && blank(profile->onboarded_at))
    profile->onboarded_at = now_text(state);
  if (auto refused = co_await save_profile(state, auth.principal, *profile)) co_return std::move(*refused);
  co_return api::json_ok(*profile);
}

awaitable<Response> submit_onboarding(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<OnboardingRequest>(req);
  if (!body) co_return std::move(body.error());
  auto held = co_await lock_collection(state.record_locks, kProfiles);
  auto profile = co_await owner_profile(state, auth);
  if (!profile) co_return std::move(profile.error());
  const identity::OnboardingAnswers answers = tidy_answers(body->answers);
  profile->working_style = identity::classify_working_style(answers);
  if (answers.identity) profile->role = answers.identity;
  if (answers.intent) profile->primary_intent = answers.intent;
  if (!blank(body->display_name))
    profile->display_name = identity::tidy_answer(*body->display_name, kTextLimit);
  profile->answers = answers;
  if (blank(profile->onboarded_at)) profile->onboarded_at = now_text(state);
  if (auto refused = co_await save_profile(state, auth.principal, *profile)) co_return std::move(*refused);
  held.unlock();
  co_await seed_personal_space(state, auth, answers);
  auth_api_log()->info("user onboarding recorded user={} working_style={}", auth.principal,
                       style_name(profile->working_style));
  co_return api::json_ok(*profile);
}

awaitable<Response> change_password(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = api::json_body<ChangePasswordRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.auth_store) co_return error_response(503, kNoAccountStore);
  // Changing the password takes a sign-in: a leaked key must not lock the owner out.
  if (auth.api_key) co_return error_response(403, "An API key cannot change the password: sign in instead");
  // A stolen session must not become a free oracle for the current password, nor send many guesses
  // at once: one change at a time per account, counted before the password is checked.
  auto guess = co_await account_throttle().begin(account_key("change", auth.principal));
  if (!guess) co_return refused_account_attempt(guess.error());
  const std::string new_password = body->new_password;
  auto changed = co_await state.auth_store->change_password(auth.principal, std::move(body->current_password),
                                                            std::move(body->new_password));
  if (!changed) {
    account_attempt_failed(*guess);
    const std::string why = changed.error().joined();
    auth_api_log()->info("password change refused: {} user={}", why, auth.principal);
    // The person is told which of the two passwords to fix; a store fault is not worded as either.
    if (why.find("current password is incorrect") != std::string::npos) {
      co_return text_response(400, "the current password is not right");
    }
    if (auto weak = identity::validate_password(new_password); !weak)
      co_return text_response(400, weak.error().joined());
    co_return error_response(400, "The password could not be changed");
  }
  guess->succeeded();
  auto revoked = co_await state.auth_store->revoke_all_sessions(auth.principal, bearer_token(req.headers));
  const uint64_t count = revoked ? *revoked : 0;
  auth_api_log()->info("password changed; other sessions signed out user={} revoked_sessions={}",
                       auth.principal, count);
  co_return api::json_ok(ChangePasswordResponse{count});
}

}  // namespace qv::gateway::auth_api
