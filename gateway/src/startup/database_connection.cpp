#include "gateway/src/startup/database_connection.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include "common/logging.hpp"
#include "common/time.hpp"
#include "gateway/src/config/database_settings.hpp"
#include "memory/postgres_database.hpp"

namespace qv::gateway {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The error with every spelling of the URL in its messages replaced by the redacted one: the layers
// below strip a login from the URLs they report, but not a password given as a query parameter.
Error scrub_url(const Error& error, const std::string& url, const std::string& shown) {
  std::vector<std::string> chain = error.chain();
  for (auto& message : chain) {
    replace_all(message, url, shown);
    replace_all(message, memory::redact_url(url), shown);
    replace_all(message, memory::memory_endpoint(url), shown);
    replace_all(message, memory::redact_url(memory::memory_endpoint(url)), shown);
  }
  if (chain.empty()) return error;
  Error out(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out.context(*it);
  return out;
}

// Whether the URL carries a password of its own (in its userinfo or as a query value).
bool url_has_password(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  if (at != std::string::npos && at >= authority && url.find(':', authority) < at) return true;
  return config::redact_query_passwords(url) != url;
}

// The login for a PostgreSQL server, first of: one the operator gave (SURREAL_USER / SURREAL_PASS or
// the configured pair); then, when neither the URL nor PGPASSWORD holds a password, the keychain entry
// kDatabasePasswordEntry with the URL's own user. Never the built-in local fallback: without any of
// these the URL's user and libpq's variables and password file decide.
std::optional<memory::DbLogin> server_login(const config::AppConfig& config, const std::string& url,
                                            const credentials::KeyringStore* keyring) {
  if (!memory::is_postgres_url(url)) return std::nullopt;
  const auto env = config::process_env();
  if (config.surreal_user || config.surreal_pass || env("SURREAL_USER") || env("SURREAL_PASS")) {
    auto login = config::database_root_login(config, env);
    if (!login) return std::nullopt;
    return memory::DbLogin{login->user, login->password};
  }
  const auto pg_password = env("PGPASSWORD");
  if (!keyring || url_has_password(url) || (pg_password && !pg_password->empty())) return std::nullopt;
  auto secret = keyring->get(kDatabasePasswordEntry);
  if (!secret) {
    qv::logger("quorvessan_world::startup")
        ->debug("no database password in the credential store: {}", secret.error().joined());
    return std::nullopt;
  }
  if (secret->empty()) return std::nullopt;
  return memory::DbLogin{"", secret->expose_copy()};
}

// This process, as the database's holder names it to a gateway refused.
memory::DatabaseHolder this_gateway() {
  memory::DatabaseHolder me;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) me.host = host;
  me.pid = ::getpid();
  me.since = format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  return me;
}

}  // namespace

std::string describe_database(std::string_view configured_url, std::string_view backend) {
  // The store opens the endpoint form (no trailing "/" or "/rpc"), so the file is named from that.
  const std::string url = memory::memory_endpoint(configured_url);
  switch (memory::database_kind(url)) {
    case memory::DatabaseKind::EmbeddedFile: {
      const auto parts = memory::embedded_file_url_parts(url);
      const auto file = std::filesystem::path(parts ? parts->path : std::string()) / memory::kSqliteFileName;
      return fmt::format("{} file {}", backend, file.string());
    }
    case memory::DatabaseKind::InMemory:
      return fmt::format("{} in memory", backend);
    case memory::DatabaseKind::Server:
      break;
  }
  return fmt::format("{} server at {}", backend, config::redact_url_credentials(url));
}

boost::asio::awaitable<Result<DatabaseConnection>> open_gateway_database(
    const config::AppConfig& config, std::string home, memory::DatabaseThreads threads,
    std::shared_ptr<credentials::KeyringStore> keyring) {
  static const auto log = qv::logger("quorvessan_world::startup");
  const std::string url = memory::resolve_database_url(config.surreal_url, home);
  // Userinfo and password-like query values both go; memory::redact_url alone keeps the latter.
  const std::string shown = config::redact_url_credentials(url);
  // Opened here rather than by the memory store, which knows no login.
  const std::string endpoint = memory::memory_endpoint(url);
  auto opened = memory::open_database_as(endpoint, threads, server_login(config, url, keyring.get()));
  Result<std::shared_ptr<memory::SqlMemoryStore>> store = fail("the database was not opened");
  if (opened) {
    // Taken before anything is written: two gateways on one database would each write their own
    // copy of the world over the other's.
    auto held = co_await (*opened)->hold(this_gateway());
    if (held && *held) {
      const auto& holder = **held;
      co_return fail(
          "Refusing to start: another gateway ({}) is already using the database, {}; it holds {}. Stop it "
          "first, or "
          "give this one a database of its own.",
          memory::describe_holder(holder), describe_database(url, std::string((*opened)->backend())),
          holder.lock);
    }
    if (!held) {
      store = fail(std::move(held.error()).context("take the database for this gateway"));
    } else {
      store = co_await memory::SqlMemoryStore::open(std::move(*opened));
    }
  } else {
    store = fail(
        std::move(opened.error()).context(fmt::format("open database at {}", memory::redact_url(endpoint))));
  }
  if (!store) {
    co_return fail(scrub_url(store.error(), url, shown)
                       .context(fmt::format(
                           "cannot open the database at {} (namespace {}, database {}); the database is the "
                           "gateway's required backend. The default embedded URL runs inside this process; a "
                           "database server needs its URL in SURREAL_URL",
                           shown, config.surreal_ns, config.surreal_db)));
  }
  DatabaseConnection out;
  out.memory = std::move(*store);
  out.db = out.memory->database();
  out.backend = std::string(out.db->backend());
  out.url = url;
  log->info("database connected: {}", describe_database(url, out.backend));
  co_return out;
}

}  // namespace qv::gateway
