/*
 * Serves the list, create, change, delete and event-log routes of an entity's connections. Each
 * handler takes its ids from the path, lets refuse_entity decide whether the caller may see the
 * entity, and then works on the world's connection and event lists. The read routes answer
 * committed rows, while changes edit the live list. A row and its event are written in one journal
 * scope, but the secret store is outside it, so order matters: create and update store a secret
 * before touching the row and undo it if the commit fails, and delete forgets it only after the
 * commit.
 */
#include "gateway/src/api/connections/connections_api.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "credentials/secret.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/api/connections/connection_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

// Body of the create route. `kind` and `provider` are plain strings because they must be sent;
// each optional field left out gets its default in create_entity_connection.
struct CreateEntityConnectionRequest {
  std::string kind;
  std::string provider;
  std::optional<std::string> label;
  std::optional<std::string> status;
  std::optional<Json> capabilityState;
  std::optional<Json> config;
  std::optional<std::string> secretRef;
  std::optional<std::string> secretValue;
  std::optional<std::string> externalAccountId;
  std::optional<std::string> externalHandle;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> createdBy;

  // Runs at every exit of the handler, early refusals included, so a secret that was parsed but
  // never stored is wiped too. Declaring a destructor also removes the implicit move constructor:
  // moving a whole request copies it, and each copy wipes its own string.
  ~CreateEntityConnectionRequest() {
    if (secretValue) credentials::wipe_string(*secretValue);
  }
};

// Body of the change route, where a missing field means "leave as it is". It has no `kind`,
// `provider` or `createdBy`, so this route cannot alter what create set for them.
struct UpdateEntityConnectionRequest {
  std::optional<std::string> label;
  std::optional<std::string> status;
  std::optional<Json> capabilityState;
  std::optional<Json> config;
  std::optional<std::string> secretRef;
  std::optional<std::string> secretValue;
  std::optional<std::string> externalAccountId;
  std::optional<std::string> externalHandle;
  std::optional<std::vector<std::string>> scopes;

  ~UpdateEntityConnectionRequest() {
    if (secretValue) credentials::wipe_string(*secretValue);
  }
};

}  // namespace
}  // namespace qv::gateway::api

// A specialization has to be declared in a namespace enclosing the template, which is why the
// namespaces above are closed first and reopened after it.
template <>
struct qv::json::RecordFields<qv::gateway::api::CreateEntityConnectionRequest> {
  using T = qv::gateway::api::CreateEntityConnectionRequest;
  static constexpr std::string_view name = "CreateEntityConnectionRequest";
  // The quoted names are the JSON keys clients send, so renaming one changes the API even if the
  // member keeps its name. `required` does not catch a blank string; the handler tests for that
  // after trimming.
  static constexpr auto fields = std::make_tuple(
      required("kind", &T::kind), required("provider", &T::provider), optional("label", &T::label),
      optional("status", &T::status), optional("capabilityState", &T::capabilityState),
      optional("config", &T::config), optional("secretRef", &T::secretRef),
      optional("secretValue", &T::secretValue), optional("externalAccountId", &T::externalAccountId),
      optional("externalHandle", &T::externalHandle), optional("scopes", &T::scopes),
      optional("createdBy", &T::createdBy));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateEntityConnectionRequest> {
  using T = qv::gateway::api::UpdateEntityConnectionRequest;
  static constexpr std::string_view name = "UpdateEntityConnectionRequest";
  static constexpr auto fields =
      std::make_tuple(optional("label", &T::label), optional("status", &T::status),
                      optional("capabilityState", &T::capabilityState), optional("config", &T::config),
                      optional("secretRef", &T::secretRef), optional("secretValue", &T::secretValue),
                      optional("externalAccountId", &T::externalAccountId),
                      optional("externalHandle", &T::externalHandle), optional("scopes", &T::scopes));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Counts the events put in one answer, not the entries of the log that are looked at.
constexpr size_t kEventListLimit = 200;

// Whether the caller may see the entity; the answer to give when not (503 without a world, else 404:
// an entity of another workspace is as missing as an unknown one).
awaitable<std::optional<Response>> refuse_entity(const ServerState& state, const std::string& entity_id,
                                                 const WorkspaceCtx& ctx) {
  // The handlers dereference `state.control_state` without a test of their own, so this check has
  // to run before they touch the world.
  if (!state.control_state) co_return connection_world_missing();
  std::optional<Entity> found = co_await visible_entity(*state.control_state, entity_id, ctx);
  if (!found) co_return connection_entity_missing();
  co_return std::nullopt;
}

// Looks in the live list, so it also finds a connection whose creation is not committed yet. Both
// ids must match: a connection of another entity counts as missing.
std::optional<EntityConnection> find_connection(const ControlState& world, const std::string& entity_id,
                                                const std::string& connection_id) {
  return world.entity_connections.read(
      [&](const std::vector<EntityConnection>& list) -> std::optional<EntityConnection> {
        for (const auto& c : list) {
          if (c.id == connection_id && c.entity_id == entity_id) return c;
        }
        return std::nullopt;
      });
}

// Only adds to the event list and commits nothing itself. Callers run it inside the same
// RowJournal::Together scope as the row change, otherwise the event could be saved without the
// change or the other way round.
void append_event(ControlState& world, EntityConnectionEventKind kind, const std::string& entity_id,
                  const std::string& connection_id, std::string detail,
                  std::optional<std::string> timestamp = {}) {
  EntityConnectionEvent event =
      make_connection_event(kind, entity_id, connection_id, std::move(detail), *system_clock());
  // Lets create give the event exactly the record's `created_at`, rather than a second clock
  // reading that could differ slightly.
  if (timestamp) event.timestamp = std::move(*timestamp);
  append_entity_connection_event(world, std::move(event));
}

awaitable<Response> list_entity_connections(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  // Works on committed rows, so a connection being created by another request does not appear
  // before it is saved.
  std::vector<EntityConnection> mine = state.control_state->entity_connections.committed_where(
      [&](const EntityConnection& c) { return c.entity_id == *id; });
  co_return json_ok(mine);
}

// One connection as its changes answer it: what If-Match on those changes is checked against.
awaitable<Response> get_entity_connection(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  // As committed: a change or a removal still on its way to the database is not shown.
  auto found = state.control_state->entity_connections.committed_find(*connection_id);
  // The lookup is by connection id alone, so the owner is compared here; without this, a
  // connection could be read through the path of an entity it does not belong to.
  if (!found || found->entity_id != *id) co_return connection_missing();
  co_return json_ok(*found);
}

awaitable<Response> create_entity_connection(const ServerState& state, Request& req,
                                             const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<CreateEntityConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  // The trimmed text is what gets stored, so a provider sent as " github " is kept as "github".
  // Both blank checks come before the secret is stored, so a request refused by them leaves
  // nothing in the store.
  const std::string kind(trim_unicode(body->kind));
  const std::string provider(trim_unicode(body->provider));
  if (kind.empty()) co_return error_response(400, "kind must not be blank");
  if (provider.empty()) co_return error_response(400, "provider must not be blank");

  EntityConnection c;
  // The id is made here, ahead of the record, because the secret is stored under it.
  c.id = new_uuid();
  c.created_at = now_rfc3339(*system_clock());
  c.updated_at = c.created_at;
  // The secret is stored before the record exists, so a refused secret leaves no connection.
  ConnectionKeyring keyring = connection_keyring(state);
  std::string new_id = c.id;
  // Worked out before the call below moves `secretValue` away, since the string's content cannot
  // be relied on afterwards. It is needed later to decide whether a failed create has a stored
  // secret to remove.
  const bool writes_value = body->secretValue && !trim_unicode(*body->secretValue).empty();
  auto ref = co_await store_connection_secret(std::move(keyring), std::move(new_id),
                                              std::move(body->secretRef), std::move(body->secretValue));
  if (!ref) co_return secret_store_refusal("connection's secret", ref.error());

  c.entity_id = *id;
  c.kind = kind;
  c.provider = provider;
  // With no label sent, kind "api_service" and provider "github" give "github (api_service)". A
  // label that is sent is kept as it is, even if blank.
  c.label = body->label ? std::move(*body->label) : provider + " (" + kind + ")";
  c.status = body->status ? std::move(*body->status) : std::string("disconnected");
  c.capability_state = body->capabilityState ? std::move(*body->capabilityState) : Json::object();
  c.config = body->config ? std::move(*body->config) : Json::object();
  c.secret_ref = std::move(*ref);
  c.external_account_id = std::move(body->externalAccountId);
  c.external_handle = std::move(body->externalHandle);
  c.scopes = body->scopes ? std::move(*body->scopes) : std::vector<std::string>{};
  c.created_by = std::move(body->createdBy);

  ControlState& world = *state.control_state;
  {
    // The connection and the event telling of it commit in one transaction, or neither stays.
    RowJournal::Together one_change(world.journal);
    // The list takes a copy, because `c` is still needed for the event, the clean-up paths and the
    // answer.
    world.entity_connections.write([&](RowEditor<EntityConnection>& list) { list.push_back(c); });
    append_event(world, EntityConnectionEventKind::ConnectionCreated, c.entity_id, c.id,
                 detail_connection_created(), c.created_at);
    // A key sent with the create commits with the connection (see idempotency.hpp).
    if (auto key = CreateKeyRow::of(req)) key->queue_made(world, c.id);
  }
  // An entity deleted since it was looked up takes its connections with it after it leaves the
  // world: looked at again now that this one is in the list, it is either still there or this one
  // goes too, never left behind without it.
  const bool entity_gone = world.entities.read_at(c.entity_id, [](const std::vector<Entity>&, size_t at) {
    return at == Guarded<std::vector<Entity>>::npos;
  });
  // Takes back what was just added: the row, its event and, if a value was sent, the stored
  // secret. The caller gets the same 404 as if the entity had been missing from the start.
  if (entity_gone) {
    {
      RowJournal::Together one_change(world.journal);
      world.entity_connections.write([&](RowEditor<EntityConnection>& list) {
        list.erase_if([&](const EntityConnection& made) { return made.id == c.id; });
      });
      // The id was made for this request, so matching on the connection id alone cannot remove
      // another connection's events.
      world.entity_connection_events.write([&](RowEditor<EntityConnectionEvent>& list) {
        list.erase_if([&](const EntityConnectionEvent& e) { return e.connection_id == c.id; });
      });
    }
    (void)co_await commit_journal_now(world);
    // The secret store does not follow the journal, so erasing the rows does not remove the entry;
    // it has to be forgotten separately.
    if (writes_value) {
      ConnectionSecretKeys forgotten;
      forgotten.connection_ids.push_back(c.id);
      co_await forget_connection_secrets(connection_keyring(state), std::move(forgotten));
    }
    co_return connection_entity_missing();
  }
  // Committed here, not after the answer: a refused connection must not leave its secret behind.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    if (writes_value) {
      ConnectionSecretKeys forgotten;
      forgotten.connection_ids.push_back(c.id);
      co_await forget_connection_secrets(connection_keyring(state), std::move(forgotten));
    }
    co_return not_made_response("connection", saved.error().joined());
  }
  co_return json_ok(c);
}

awaitable<Response> update_entity_connection(const ServerState& state, Request& req,
                                             const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  auto body = json_body<UpdateEntityConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  ControlState& world = *state.control_state;
  // Turns away an unknown connection before any secret is written under its id. No lock is held
  // during the waits that follow, so the row is looked up again when it is edited.
  if (!find_connection(world, *id, *connection_id)) co_return connection_missing();

  // The secret first and outside the connections lock (the store is a D-Bus round trip): a refused
  // secret then leaves the whole record as it was.
  const bool rotates = body->secretRef.has_value() || body->secretValue.has_value();
  // Narrower than `rotates`: a request with only `secretRef`, or with a blank `secretValue`,
  // rotates but writes no value. The steps that read, restore or forget a stored secret depend on
  // this flag, and it must be set before `secretValue` is moved.
  const bool writes_value = body->secretValue && !trim_unicode(*body->secretValue).empty();
  std::optional<std::string> new_ref;
  // The secret the entry held before, put back should the record's change be refused.
  std::optional<credentials::SecretString> prior_secret;
  // Has to come before the store call, which puts the new value under the same connection id.
  if (writes_value) prior_secret = co_await read_connection_secret(connection_keyring(state), *connection_id);
  if (rotates) {
    ConnectionKeyring keyring = connection_keyring(state);
    std::string secret_owner = *connection_id;
    auto ref = co_await store_connection_secret(std::move(keyring), std::move(secret_owner),
                                                std::move(body->secretRef), std::move(body->secretValue));
    if (!ref) co_return secret_store_refusal("connection's secret", ref.error());
    new_ref = std::move(*ref);
  }

  std::optional<EntityConnection> changed;
  {
    // The change and the event of its rotated secret commit together.
    RowJournal::Together one_change(world.journal);
    // The edit runs under the list's write lock and returns a copy, so the answer shows the row as
    // this change left it, even if another request edits it right after.
    changed = world.entity_connections.write(
        [&](RowEditor<EntityConnection>& list) -> std::optional<EntityConnection> {
          EntityConnection* it = list.find_if(
              [&](const EntityConnection& c) { return c.id == *connection_id && c.entity_id == *id; });
          if (!it) return std::nullopt;
          EntityConnection& c = *it;
          if (body->label) c.label = std::move(*body->label);
          if (body->status) c.status = std::move(*body->status);
          if (body->capabilityState) c.capability_state = std::move(*body->capabilityState);
          if (body->config) c.config = std::move(*body->config);
          if (body->externalAccountId) c.external_account_id = std::move(body->externalAccountId);
          if (body->externalHandle) c.external_handle = std::move(body->externalHandle);
          if (body->scopes) c.scopes = std::move(*body->scopes);
          // Tests `rotates` and not `new_ref`: a request that sent no secret field must keep the
          // reference the record already has.
          if (rotates) c.secret_ref = std::move(new_ref);
          // Moves on every accepted change, even one whose body names no field.
          c.updated_at = now_rfc3339(*system_clock());
          return c;
        });
    // Only a change that sent a secret field leaves an event; changing just the label or status
    // adds nothing to the log.
    if (changed && rotates) {
      append_event(world, EntityConnectionEventKind::SecretRotated, *id, *connection_id,
                   detail_secret_rotated());
    }
  }
  if (!changed) {
    // Deleted while its secret was being written: the secret must not outlive it.
    if (writes_value) {
      ConnectionKeyring keyring = connection_keyring(state);
      ConnectionSecretKeys forgotten;
      forgotten.connection_ids.push_back(*connection_id);
      co_await forget_connection_secrets(std::move(keyring), std::move(forgotten));
    }
    co_return connection_missing();
  }
  // A change that wrote no secret value skips this wait, as there would be nothing in the store to
  // put back.
  if (writes_value) {
    // Committed here, not after the answer: a refused change must leave the secret it replaced.
    if (Status saved = co_await commit_journal_now(world); !saved) {
      co_await restore_connection_secret(connection_keyring(state), *connection_id, std::move(prior_secret));
      co_return not_made_response("connection change", saved.error().joined());
    }
  }
  co_return json_ok(*changed);
}

awaitable<Response> delete_entity_connection(const ServerState& state, Request& req,
                                             const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  ControlState& world = *state.control_state;
  size_t removed = 0;
  {
    // The removal and the event telling of it commit together.
    RowJournal::Together one_change(world.journal);
    // Both ids are compared under the write lock, so finding and removing are one step. Of two
    // deletes of the same connection, one gets a count above zero and the other gets 0, which
    // becomes a 404 with no event.
    removed = world.entity_connections.write([&](RowEditor<EntityConnection>& list) {
      return list.erase_if(
          [&](const EntityConnection& c) { return c.id == *connection_id && c.entity_id == *id; });
    });
    if (removed > 0) {
      append_event(world, EntityConnectionEventKind::ConnectionDisconnected, *id, *connection_id,
                   detail_connection_disconnected());
    }
  }
  if (removed == 0) co_return connection_missing();
  // The secret goes only once the removal is on disk: a refused removal keeps a connection that
  // still works.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    co_return not_made_response("connection removal", saved.error().joined());
  }
  // After the record is gone, outside the lock: nothing can read the secret by this id any more.
  ConnectionKeyring keyring = connection_keyring(state);
  ConnectionSecretKeys forgotten;
  forgotten.connection_ids.push_back(*connection_id);
  co_await forget_connection_secrets(std::move(keyring), std::move(forgotten));
  co_return status_response(204);
}

awaitable<Response> list_entity_connection_events(const ServerState& state, Request& req,
                                                  const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = co_await refuse_entity(state, *id, ctx)) co_return std::move(*refused);
  std::vector<EntityConnectionEvent> events = state.control_state->entity_connection_events.read_committed(
      [&](const auto& log, const auto& committed) {
        std::vector<EntityConnectionEvent> out;
        // Events are appended at the end, so walking backwards gives the newest first and can stop
        // early. For an entity with 250 committed events the newest 200 are returned. Other
        // entities' events and uncommitted ones are skipped without using up the limit, so the
        // walk may cover far more than 200 entries.
        for (auto it = log.rbegin(); it != log.rend() && out.size() < kEventListLimit; ++it) {
          if (it->entity_id != *id) continue;
          // An event of a change not yet committed is not told.
          if (auto shown = committed(*it)) out.push_back(std::move(*shown));
        }
        return out;
      });
  co_return json_ok(events);
}

}  // namespace

// Each handler captures its own copy of `state`, and the coroutines receive it by reference. The
// stored handler must therefore outlive any request it has started.
void register_connection_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_entity_connections(state, req, ctx);
  };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_entity_connection(state, req, ctx);
  };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_entity_connection(state, req, ctx);
  };
  WorkspaceHandler remove = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_entity_connection(state, req, ctx);
  };
  WorkspaceHandler events = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_entity_connection_events(state, req, ctx);
  };
  api.get("/api/entities/{id}/connections", Access::SignedIn, std::move(list));
  api.post("/api/entities/{id}/connections", Access::SignedIn, std::move(create));
  api.patch("/api/entities/{id}/connections/{connection_id}", Access::SignedIn, std::move(update));
  api.del("/api/entities/{id}/connections/{connection_id}", Access::SignedIn, std::move(remove));
  api.get("/api/entities/{id}/connection-events", Access::SignedIn, std::move(events));
  // Uses the same path pattern as the PATCH and DELETE above, whose If-Match is checked against
  // this reader's answer, so a change to that path has to be made in all three places.
  api.record_reader(
      "/api/entities/{id}/connections/{connection_id}",
      [state](Request& req, const WorkspaceCtx& ctx) { return get_entity_connection(state, req, ctx); });
}

}  // namespace qv::gateway::api
