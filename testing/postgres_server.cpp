/*
 * Creates, stops and restarts real PostgreSQL servers and hands tests a database URL or a held
 * table lock. A server's state is kept in small text files in the caller's folder: where its own
 * files are, its start options and, once it is up, its URL. Stopping, halting and resuming work
 * from that folder alone, so another process can do them. Within a program, the shared and the
 * durable server are each set up at most once, and one started here is stopped by an exit handler.
 * Tests on the shared server are kept apart by a new schema for each URL.
 */
#include "testing/postgres_server.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "testing/waits.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "qv";
constexpr const char* kDatabase = "postgres";

// The newest server installed from the distribution, or nothing.
std::optional<fs::path> find_bin_dir() {
  // With the error code given, a missing directory yields an empty loop and so no result, instead
  // of an exception.
  std::error_code ec;
  std::optional<fs::path> best;
  int best_version = -1;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb", ec) || !fs::exists(bin / "pg_ctl", ec)) continue;
    // Compared as numbers, so 16 beats 9, which a text comparison would order the other way. A
    // name that isn't a number counts as 0 and is taken only when nothing better is found.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version) {
      best_version = version;
      best = bin;
    }
  }
  return best;
}

// Binding to port 0 makes the kernel choose a free port, and getsockname reads which. The socket
// is closed again so that the server can bind the same number.
std::optional<uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Gives two digits per byte, so 16 bytes make 32 characters. Hex digits need no escaping in a URL
// or in an unquoted schema name.
std::string random_hex(size_t bytes) {
  std::random_device device;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xff);
  return out;
}

// Who the server's programs run as: ourselves, or the `postgres` account when we are root.
struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<RunAs> run_as(std::string* why) {
  RunAs as;
  if (::geteuid() != 0) return as;
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) {
    *why =
        "running as root and there is no `postgres` account to run the server as (the postgresql package "
        "makes it)";
    return std::nullopt;
  }
  as.switch_user = true;
  as.uid = pw->pw_uid;
  as.gid = pw->pw_gid;
  return as;
}

// As root, the program is started through setpriv, which changes the user and group and drops the
// supplementary groups first. The "--" keeps setpriv from reading the program's own options, such
// as initdb's -D, as its own.
Result<ProcessResult> run_tool(const RunAs& as, const fs::path& program, std::vector<std::string> args) {
  ProcessOptions options;
  if (as.switch_user) {
    options.program = "setpriv";
    std::vector<std::string> full{"--reuid=" + std::to_string(as.uid), "--regid=" + std::to_string(as.gid),
                                  "--clear-groups", "--", program.string()};
    full.insert(full.end(), args.begin(), args.end());
    options.args = std::move(full);
  } else {
    options.program = program.string();
    options.args = std::move(args);
  }
  // The root folder can be entered by the `postgres` account too, which may not be true of the
  // tests' current folder.
  options.cwd = "/";
  options.timeout = std::chrono::seconds(60);
  // `pg_ctl start` leaves the server running in the background once it exits: that is its job.
  options.contained = false;
  return run_process_blocking(std::move(options));
}

// An empty result means the tool couldn't be run at all; otherwise its exit code and output go
// into the message. `why` must not be null when the tool failed.
bool ran(const Result<ProcessResult>& r, const std::string& what, std::string* why) {
  if (r && r->success()) return true;
  *why = r ? fmt::format("{} failed ({}): {}", what, r->exit_code, r->out)
           : fmt::format("{}: {}", what, r.error().joined());
  return false;
}

void give_to(const RunAs& as, const fs::path& path) {
  if (as.switch_user && ::chown(path.c_str(), as.uid, as.gid) != 0) std::perror("chown");
}

std::optional<std::string> read_url(const fs::path& folder) {
  std::ifstream in(folder / "url");
  std::string url;
  if (!std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

// Where the server's own files are: a folder under /tmp, named in `folder`'s file "server". The
// folder the caller gives may lie under a home or a build folder closed to the `postgres` account
// the server runs as when the tests run as root.
fs::path server_files(const fs::path& folder) {
  std::ifstream in(folder / "server");
  std::string path;
  if (std::getline(in, path) && !path.empty()) return path;
  return {};
}

// The server this program started itself, stopped when the program ends.
fs::path g_own_folder;
// Exit handlers take no arguments, so they find their folder here. An empty path means there is
// nothing to stop.
fs::path g_durable_folder;

void stop_own() {
  if (!g_own_folder.empty()) PostgresServer::stop_in(g_own_folder);
}

void stop_durable() {
  if (!g_durable_folder.empty()) PostgresServer::stop_in(g_durable_folder);
}

}  // namespace

// On failure this leaves behind what it has made so far; `shared` and `durable` then call stop_in
// to remove it.
bool PostgresServer::start_in(const fs::path& folder, std::string* why, Flushes flushes) {
  const auto bin = find_bin_dir();
  if (!bin) {
    *why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; install-deps.sh installs it)";
    return false;
  }
  const auto as = run_as(why);
  if (!as) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *why = fmt::format("create {}: {}", folder.string(), ec.message());
    return false;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. It makes the
  // folder accessible to its owner alone, which is why it is then given to the server's account.
  char name[] = "/tmp/qv-postgres-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    *why = fmt::format("create a server folder under /tmp: {}", std::strerror(errno));
    return false;
  }
  const fs::path server = name;
  // Written before the steps that run the server's tools, so that stop_in can find and remove the
  // server's files even after a failed start.
  std::ofstream(folder / "server") << server.string() << "\n";
  give_to(*as, server);
  const std::string password = random_hex(16);
  {
    // The inner block closes the stream, so the password is on file before initdb reads it.
    std::ofstream pw(server / "pw");
    pw << password << "\n";
  }
  give_to(*as, server / "pw");
  const auto data = server / "data";
  auto init = run_tool(*as, *bin / "initdb",
                       {"-D", data.string(), "-U", kUser, "--pwfile=" + (server / "pw").string(),
                        "--auth=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"});
  // Removed before the result is checked, so the password file goes away when initdb fails as
  // well.
  fs::remove(server / "pw", ec);
  if (!ran(init, "initdb", why)) return false;
  const auto port = free_loopback_port();
  if (!port) {
    *why = "no free loopback port";
    return false;
  }
  // Durability of the server's own disk is not under test (a gateway killed mid-write is); without
  // flushes a run is quicker. A benchmark's server keeps the defaults: its figures are those of
  // durable writes.
  const std::string no_flushes = flushes == Flushes::Off ? "-c fsync=off -c full_page_writes=off " : "";
  // The socket directory is the server's own folder, which its account can write to. no_flushes is
  // either empty or ends in a space, so the next -c stays a separate option.
  const std::string server_options = fmt::format(
      "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories={} {}-c max_connections=400", *port,
      server.string(), no_flushes);
  // Kept for resume_in: with the same port and settings, the URL already handed out works again.
  std::ofstream(folder / "options") << server_options << "\n";
  // -w makes pg_ctl wait, for at most 60 seconds, until the server is ready, so the URL is written
  // only for a server that came up.
  auto start = run_tool(*as, *bin / "pg_ctl",
                        {"-D", data.string(), "-l", (server / "server.log").string(), "-w", "-t", "60", "-o",
                         server_options, "start"});
  if (!ran(start, "pg_ctl start", why)) return false;
  const std::string url =
      fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}", kUser, password, *port, kDatabase);
  std::ofstream(folder / "url") << url << "\n";
  return true;
}

void PostgresServer::halt_in(const fs::path& folder) {
  // The postmaster's pid is the first line of its pid file. SIGQUIT is the immediate shutdown; sent
  // directly rather than through pg_ctl, since this also runs while the program exits, when other
  // helpers may already be gone.
  const fs::path server = server_files(folder);
  std::ifstream pid_file((server.empty() ? folder : server) / "data" / "postmaster.pid");
  pid_t pid = 0;
  // A pid of 0 or below would make kill signal a whole process group. If the pid file is missing
  // or unreadable, nothing is signalled.
  if (pid_file >> pid && pid > 0 && ::kill(pid, SIGQUIT) == 0) {
    // Signal 0 sends nothing and only tests whether the process exists. Waiting for it to go keeps
    // stop_in from deleting files still in use, and resume_in from starting on a data folder still
    // held.
    eventually([&] { return ::kill(pid, 0) != 0; }, patience(), std::chrono::milliseconds(10));
  }
}

bool PostgresServer::resume_in(const fs::path& folder, std::string* why) {
  const auto bin = find_bin_dir();
  const auto as = run_as(why);
  if (!bin || !as) {
    if (!bin) *why = "PostgreSQL is not installed";
    return false;
  }
  const fs::path server = server_files(folder);
  std::ifstream in(folder / "options");
  std::string options;
  std::getline(in, options);
  // The data folder was left by an immediate shutdown, so the server first replays its write-ahead
  // log.
  auto start = run_tool(*as, *bin / "pg_ctl",
                        {"-D", (server / "data").string(), "-l", (server / "server.log").string(), "-w", "-t",
                         "60", "-o", options, "start"});
  return ran(start, "pg_ctl start", why);
}

// The server's folder is looked up before `folder` is removed, since its name is stored inside.
// This also works on a half-made start: without a pid file or a "server" file, those steps do
// nothing.
void PostgresServer::stop_in(const fs::path& folder) {
  halt_in(folder);
  const fs::path server = server_files(folder);
  std::error_code ec;
  if (!server.empty()) fs::remove_all(server, ec);
  fs::remove_all(folder, ec);
}

// The outcome is settled on the first call, and a failure is remembered too: later calls return
// null with the same message and don't try again. The object is never deleted, so the pointer
// stays valid until the program ends.
PostgresServer* PostgresServer::shared(std::string* why) {
  static std::once_flag once;
  static PostgresServer* server = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // An empty variable counts as unset. A server found this way belongs to the whole test run, so
    // no exit handler is registered for it.
    if (const char* given = std::getenv("QV_TEST_POSTGRES"); given && *given) {
      if (auto url = read_url(given)) {
        server = new PostgresServer(*url, find_bin_dir().value_or(fs::path()));
      } else {
        std::ifstream reason(fs::path(given) / "why");
        std::getline(reason, failure);
        if (failure.empty()) failure = fmt::format("no PostgreSQL server of the test run in {}", given);
      }
      return;
    }
    const auto folder =
        fs::temp_directory_path() / fmt::format("qv-postgres-{}-{}", ::getpid(), random_hex(4));
    if (!start_in(folder, &failure)) {
      stop_in(folder);
      return;
    }
    g_own_folder = folder;
    std::atexit(stop_own);
    server = new PostgresServer(*read_url(folder), *find_bin_dir());
  });
  if (!server && why) *why = failure;
  return server;
}

// Doesn't look at QV_TEST_POSTGRES, so it is a separate server even when the test run provides
// one.
PostgresServer* PostgresServer::durable(std::string* why) {
  static std::once_flag once;
  static PostgresServer* server = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const auto folder =
        fs::temp_directory_path() / fmt::format("qv-postgres-durable-{}-{}", ::getpid(), random_hex(4));
    if (!start_in(folder, &failure, Flushes::AsConfigured)) {
      stop_in(folder);
      return;
    }
    g_durable_folder = folder;
    std::atexit(stop_durable);
    server = new PostgresServer(*read_url(folder), *find_bin_dir());
  });
  if (!server && why) *why = failure;
  return server;
}

std::string PostgresServer::fresh_schema_url() {
  static std::atomic<int> counter{0};
  // The process id separates programs and the counter separates calls within one, as in
  // t4242_1_a1b2c3. The leading letter and lower-case digits make it a valid name without quotes.
  const std::string schema = fmt::format("t{}_{}_{}", ::getpid(), ++counter, random_hex(3));
  PGconn* conn = PQconnectdb(url_.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PQclear(PQexec(conn, ("CREATE SCHEMA " + schema).c_str()));
  }
  PQfinish(conn);
  // libpq decodes %20 to a space and %3D to "=", so each session starts with "-c
  // search_path=<schema>" and unqualified table names resolve there.
  return url_ + "?options=-c%20search_path%3D" + schema;
}

std::unique_ptr<HeldTableLock> HeldTableLock::take(const std::string& url, const std::string& table,
                                                   std::string* why) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. PQfinish is
    // needed even when connecting failed.
    if (why) *why = PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  // PQexec runs both statements and returns the last result, or the error that stopped them. The
  // explicit BEGIN keeps the transaction, and so the lock, open after the call.
  const std::string sql = "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE";
  PGresult* r = PQexec(conn, sql.c_str());
  const bool held = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!held) {
    if (why) *why = PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  return std::unique_ptr<HeldTableLock>(new HeldTableLock(conn));
}

// Clearing conn_ makes a second call do nothing, so the destructor may follow an explicit release.
void HeldTableLock::release() {
  if (!conn_) return;
  auto* conn = static_cast<PGconn*>(conn_);
  PQclear(PQexec(conn, "COMMIT"));
  PQfinish(conn);
  conn_ = nullptr;
}

HeldTableLock::~HeldTableLock() {
  release();
}

std::optional<std::string> test_database_url(const std::string& engine, const fs::path& dir,
                                             std::string* why) {
  if (engine != kPostgresEngine) return "file://" + (dir / "db").string();
  // `why` must not be null here, because the message is read back to put a prefix before it.
  auto* server = PostgresServer::shared(why);
  if (!server) {
    *why = "PostgreSQL half skipped: " + *why;
    return std::nullopt;
  }
  return server->fresh_schema_url();
}

}  // namespace qv::test
