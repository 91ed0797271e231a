/*
 * Sets up a private MariaDB server under a new /tmp directory and hands out DSNs for databases on
 * it. Start fills a data directory, launches the daemon on a free port and adds a TCP account, so
 * CreateDatabase relies on a Start that succeeded. Administrative work goes through the Unix
 * socket as root, while callers get the TCP account. The process id is positive only while there
 * is a child to stop and reap, and launching, stopping and the retry loop all depend on that.
 */
#include "backend/internal/database/testing/mariadb_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend/internal/database/mysql_conn.h"
#include "backend/internal/testsupport/testsupport.h"

extern char** environ;

namespace kelpo::database::testing {
namespace {

constexpr char kUser[] = "kelpo";
constexpr char kPassword[] = "kelpo-test";

// Returns the first executable candidate, so the order of the list is the order of preference; an
// empty string means none was found.
std::string FindBinary(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) return c;
  }
  return "";
}

core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Append mode keeps the output of earlier attempts, since the install runs and the server
  // launches share one log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open above, because descriptor 2 is made a copy of the child's new descriptor
  // 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return core::Status::FromErrno("spawn " + argv[0], rc);
  return pid;
}

core::Status Run(const std::vector<std::string>& argv, const std::string& log) {
  core::Result<pid_t> pid = Spawn(argv, log);
  if (!pid.ok()) return pid.status();
  int status = 0;
  waitpid(*pid, &status, 0);
  // Death by a signal counts as failure too, as there is no exit status to read then.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Status::Error(argv[0] + " failed; its output ends:\n" + testsupport::Tail(log));
  }
  return core::Status::OK();
}

}  // namespace

core::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start() {
  const std::string server = FindBinary({"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/sbin/mysqld"});
  const std::string install = FindBinary({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
  if (server.empty() || install.empty()) {
    return core::Status::Error("mariadbd is not installed", core::ErrorKind::kUnavailable);
  }
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys the object, which stops any server and removes the directory.
  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  char tmpl[] = "/tmp/kelpo-mariadb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return core::Status::FromErrno("mkdtemp", errno);
  s->dir_ = tmpl;
  const std::string data = s->dir_ + "/data", log = s->dir_ + "/server.log";
  const bool root = geteuid() == 0;

  // Each server keeps its temporary tables in its own directory: servers
  // sharing /tmp delete each other's "#sql-temptable" files under load.
  const std::string tmp = s->dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> init = {install, "--no-defaults", "--datadir=" + data, "--tmpdir=" + tmp,
                                   "--auth-root-authentication-method=normal", "--skip-test-db"};
  // The server refuses to run as root unless told to explicitly.
  if (root) init.push_back("--user=root");
  // Initialising a data directory occasionally fails when several servers
  // start at once on a loaded machine; a fresh directory usually succeeds.
  core::Status installed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      std::error_code ec;
      std::filesystem::remove_all(data, ec);
    }
    installed = Run(init, log);
    if (installed.ok()) break;
  }
  KELPO_RETURN_IF_ERROR(installed);

  // A port found free can be taken before the server binds it: the server
  // then exits, and the next try takes a fresh one.
  core::Status launched;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = static_cast<unsigned>(testsupport::FreePort());
    std::vector<std::string> run = {server,
                                    "--no-defaults",
                                    "--datadir=" + data,
                                    "--tmpdir=" + tmp,
                                    "--socket=" + s->dir_ + "/mysqld.sock",
                                    "--pid-file=" + s->dir_ + "/mysqld.pid",
                                    "--port=" + std::to_string(s->port_),
                                    "--bind-address=127.0.0.1",
                                    "--skip-name-resolve",
                                    "--innodb-buffer-pool-size=64M",
                                    "--innodb-log-file-size=16M",
                                    "--innodb-flush-log-at-trx-commit=2",
                                    "--log-error=" + s->dir_ + "/error.log"};
    if (root) run.push_back("--user=root");
    // Kept in the object so that Restart reuses the same port and data directory.
    s->run_ = std::move(run);
    launched = s->Launch();
    // After a timeout the process id is still set, so a slow server ends the loop and is stopped
    // when the object is destroyed.
    if (launched.ok() || s->pid_ > 0) break;  // only a server that exited is tried again
  }
  KELPO_RETURN_IF_ERROR(launched);

  // Add a TCP user for the program under test.
  core::Result<std::unique_ptr<Conn>> conn = OpenMySQLConn(s->AdminOptions());
  if (!conn.ok()) return conn.status();
  for (const std::string& sql :
       {std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'",
        std::string("GRANT ALL PRIVILEGES ON *.* TO '") + kUser + "'@'127.0.0.1'"}) {
    if (core::Result<int64_t> r = (*conn)->Exec(sql, {}); !r.ok()) return r.status();
  }
  return s;
}

core::Status MariaDBServer::Launch() {
  core::Result<pid_t> pid = Spawn(run_, dir_ + "/server.log");
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  // Ready once the socket accepts the administrator.
  core::Status last;
  // 600 tries with 100 ms pauses give the server at least a minute.
  for (int i = 0; i < 600; ++i) {
    core::Result<std::unique_ptr<Conn>> conn = OpenMySQLConn(AdminOptions());
    if (conn.ok()) return core::Status::OK();
    last = conn.status();
    // WNOHANG gives 0 while the child runs and its id once it has exited, which also reaps it. The
    // id is then cleared so that Stop cannot signal an unrelated process that reuses it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return core::Status::Error("mariadbd exited; its log ends:\n" + testsupport::Tail(dir_ + "/error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::Status::Wrap("mariadbd did not start: ", last);
}

void MariaDBServer::Stop() {
  // Makes repeated calls harmless and keeps -1 away from kill, where it would address every
  // process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waiting for the exit frees the port and data files before a relaunch or the directory's
  // removal.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

core::Status MariaDBServer::Restart() {
  Stop();
  return Launch();
}

MySQLOptions MariaDBServer::AdminOptions() const {
  MySQLOptions o;
  // No password is set because the install step's "normal" root authentication creates root
  // without one.
  o.user = "root";
  o.net = "unix";
  o.socket = dir_ + "/mysqld.sock";
  return o;
}

core::Result<std::string> MariaDBServer::CreateDatabase(const std::string& name) {
  // Test-chosen names only; checked so the statement cannot be bent.
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return core::Status::Error("bad database name");
  }
  core::Result<std::unique_ptr<Conn>> conn = OpenMySQLConn(AdminOptions());
  if (!conn.ok()) return conn.status();
  if (core::Result<int64_t> r = (*conn)->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4", {}); !r.ok()) {
    return r.status();
  }
  // The port does not change across Restart, so a DSN handed out earlier stays valid.
  return std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + name +
         "?parseTime=true&loc=Local&charset=utf8mb4";
}

MariaDBServer::~MariaDBServer() {
  // The server must be gone first, or it could still write into the directory being removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace kelpo::database::testing
