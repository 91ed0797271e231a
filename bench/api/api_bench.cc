// `kelpo serve` under wrk with 10,000 domains: requests per second and p99
// latency of GET /api/v1/domains and /healthz, the resident memory of the
// process while 16 connections list and afterwards, the median of one whole
// list and of 50-row pages, and in the same run the repository's own read of
// the same rows (in this process) and the bare query (the sqlite3 command
// printing the same rows as JSON) for comparison.
//
//   api_bench [--duration s] [--connections n] [--threads n] [--repetitions n] [--binary kelpo]
//
// --binary measures another build of the program (an earlier one, for a
// before-and-after figure); a build without paging answers pages as "n/a".
//
// In the same run nginx serves a 2-byte static file to the same wrk as a
// yardstick of what this machine's loopback allows, and /healthz is measured
// once more beside 1,000 idle half-open connections.
//
// Goals on 2 cores: the list within 2x the bare query (ratio >= 0.5) and its
// median within 2x the repository's read, a 50-row page within 5 ms, /healthz
// at least 30,000 requests per second and half of nginx's rate, under 40 MB
// resident, also during the concurrent lists.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/database/sqlite_conn.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/domain_list_answer.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/raw_client.h"
#include "backend/internal/testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace ts = kelpo::testsupport;

// main insists on exactly this many items in the API's answer. The names are padded to five
// digits, so a count above 100,000 would break their numeric sort order.
constexpr int kDomains = 10000;
constexpr char kAdmin[] = "keeper";
// SeedBase stores its hash and SessionCookie sends it in plain, so both sides must use this one
// constant.
constexpr char kAdminPassword[] = "Bench-pass1";
// Names the same entry twice: in the configuration and in the secret store.
constexpr char kDNSCredentialRef[] = "secret://dns/cloudflare-bench";
// The repository's own column list, so sqlite3 prints the rows the API lists.
constexpr char kBareQuery[] =
    "SELECT id, name, certificate_type, sans_json, auto_renew, acme_environment, dns_provider, status, expires_at, "
    "created_at, updated_at FROM domains ORDER BY name ASC";

struct Options {
  int duration_s = 10;
  int connections = 16;
  int threads = 2;
  int repetitions = 20;
  std::string binary = KELPO_API_BENCH_BINARY;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Flushing shows each finished stage at once even when stdout is a pipe, so a long or failing next
// stage can be told from this one.
void Stage(const std::string& what, Clock::time_point since) {
  std::printf("  %-46s %8.2f s\n", what.c_str(), Seconds(since));
  std::fflush(stdout);
}

// Being noreturn, it lets callers use a result straight after the check without a return of their
// own.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

// A configuration that has completed setup, saved where the program looks
// for it under `base`; returns the SQLite file the program will use.
std::string SeedBase(const std::string& base) {
  kelpo::config::Config cfg = kelpo::config::Default(base);
  if (auto s = kelpo::core::MakePrivateDirs(cfg.paths.config); !s.ok()) Fail("config directory: " + s.message());
  cfg.setup_ready = true;
  auto hash = kelpo::auth::HashPassword(kAdminPassword);
  if (!hash.ok()) Fail("password hash: " + hash.status().message());
  // The configuration receives only the hash of the password.
  cfg.admin = {kAdmin, "keeper@example.com", *hash};
  cfg.acme.environment = "staging";
  cfg.acme.account_email = "keeper@example.com";
  // Completed setup implies a verified DNS credential; nothing here calls it.
  cfg.dns.provider = "cloudflare";
  cfg.dns.credential_ref = kDNSCredentialRef;
  cfg.dns.verification_state = "verified";
  cfg.web.hostname = "kelpo.example.com";
  if (auto s = cfg.Save(cfg.paths.config + "/kelpo.json"); !s.ok()) Fail("saving the configuration: " + s.message());
  auto store = kelpo::secretstore::Store::Open(cfg.paths.config);
  if (!store.ok()) Fail("secret store: " + store.status().message());
  const kelpo::core::Context ctx = kelpo::core::Context::Background();
  // Uses the very reference set in the configuration above, so that it does not point at a missing
  // entry.
  if (auto s = (*store)->Put(ctx, kDNSCredentialRef, {{"api_token", "bench-unused-token"}}); !s.ok()) {
    Fail("secret store: " + s.message());
  }
  // main hands this value both to the connection pool and to the sqlite3 command as its file
  // argument, so it has to work as a plain path.
  return cfg.database.dsn;
}

// One `kelpo serve` on `base` and a free loopback port; killed on destruction.
class Serve {
 public:
  Serve(const std::string& binary, const std::string& base, const std::string& log) : port_(ts::FreePort()) {
    ts::ScopedEnv b("KELPO_DESKTOP_BASE_DIR", base);
    process_ = std::make_unique<ts::Process>(
        std::vector<std::string>{binary, "serve", "--listen", "127.0.0.1:" + std::to_string(port_)},
        log);
    if (!ts::WaitForPort(port_)) Fail("kelpo serve did not listen; its log: " + log);
  }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // SIGTERM and wait, so the database is closed cleanly.
  void Stop() {
    ::kill(pid(), SIGTERM);
    const auto start = Clock::now();
    while (!ts::ProcessEnded(pid()) && Seconds(start) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    process_.reset();
  }

 private:
  int port_;
  std::unique_ptr<ts::Process> process_;
};

// nginx with one worker and no access log serving a 2-byte file on a free
// loopback port; stopped on destruction.
class StaticNginx {
 public:
  explicit StaticNginx(const std::string& prefix) : port_(ts::FreePort()) {
    ts::RunShell("mkdir -p " + ts::Quote(prefix + "/logs") + " " + ts::Quote(prefix + "/www"));
    ts::WriteAll(prefix + "/www/ok.txt", "ok");
    // Without daemon and master mode nginx serves from the very process that was forked. Killing
    // that one pid therefore stops it, with no detached worker left on the port.
    ts::WriteAll(prefix + "/nginx.conf",
                 "daemon off; master_process off; worker_processes 1; error_log " + prefix + "/logs/error.log;\n"
                 "pid " + prefix + "/nginx.pid;\nevents { worker_connections 1024; }\n"
                 "http { access_log off; server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + prefix +
                 "/www; } }\n");
    process_ = std::make_unique<ts::Process>(
        std::vector<std::string>{"nginx", "-p", prefix, "-c", prefix + "/nginx.conf"}, prefix + "/logs/stderr.log");
    if (!ts::WaitForPort(port_)) Fail("nginx did not listen; its log: " + prefix + "/logs");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ok.txt"; }

 private:
  int port_;
  std::unique_ptr<ts::Process> process_;
};

// One connection to the SQLite file, with synchronous writes off: the
// fixture's cost is not what is measured.
std::shared_ptr<kelpo::database::Pool> OpenPool(const std::string& dsn) {
  auto connector = [dsn]() -> kelpo::core::Result<std::unique_ptr<kelpo::database::Conn>> {
    auto conn = kelpo::database::OpenSQLiteConn(dsn);
    if (!conn.ok()) return conn.status();
    if (auto r = (*conn)->Exec("PRAGMA synchronous = OFF", {}); !r.ok()) return r.status();
    return conn;
  };
  return std::make_shared<kelpo::database::Pool>("sqlite", connector, kelpo::database::PoolLimits{1, 1});
}

// What a year of use leaves per domain: a few tasks (the page reads each
// row's newest ones) and, for half the issued ones, the CA's renewal window.
void InsertHistory(kelpo::repository::SQLTaskRepository& tasks, kelpo::repository::SQLRenewalStateRepository& states,
                   const kelpo::domain::Domain& d, int i, kelpo::core::TimePoint now) {
  const kelpo::core::Context ctx = kelpo::core::Context::Background();
  const char* types[] = {"certificate_issue", "certificate_deploy", "certificate_issue", "certificate_validate"};
  for (int k = 0; k < 4; ++k) {
    kelpo::repository::Task t;
    t.id = d.id + "-task-" + std::to_string(k);
    t.domain_id = d.id;
    t.task_type = types[k];
    t.status = k == 3 && d.status == "failed" ? "failed" : "success";
    t.message = t.status == "failed" ? "证书申请或部署失败" : "证书申请和部署完成";
    t.created_at = now - std::chrono::hours(24) * (90 - 20 * k);
    if (auto s = tasks.CreateTask(ctx, t); !s.ok()) Fail("inserting tasks: " + s.message());
  }
  if (d.expires_at && i % 2 == 1) {
    kelpo::domain::RenewalState st;
    st.domain_id = d.id;
    st.not_before = *d.expires_at - std::chrono::hours(24 * 90);
    st.not_after = d.expires_at;
    st.renew_at = *d.expires_at - std::chrono::hours(24 * 25);
    if (auto s = states.Put(ctx, st); !s.ok()) Fail("inserting renewal states: " + s.message());
  }
}

void InsertDomains(const std::string& dsn) {
  const auto pool = OpenPool(dsn);
  kelpo::repository::SQLDomainRepository repo(pool);
  kelpo::repository::SQLTaskRepository tasks(pool);
  kelpo::repository::SQLRenewalStateRepository states(pool);
  const kelpo::core::Context ctx = kelpo::core::Context::Background();
  const auto now = kelpo::core::Env::Default()->Now();
  for (int i = 0; i < kDomains; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "host%05d.example.com", i);
    // A mix as a real list has: some with an extra name, some issued.
    std::vector<std::string> sans;
    if (i % 2 == 0) sans.push_back(std::string("www.") + name);
    auto d = kelpo::domain::NewDomainWithOptions(name, "single", sans, true, "production", "cloudflare");
    if (!d.ok()) Fail("domain: " + d.status().message());
    if (i % 4 != 0) {
      d->status = "valid";
      d->expires_at = now + std::chrono::hours(24) * (30 + i % 60);
    } else {
      d->status = "failed";  // the rows that show their newest task's message
    }
    if (auto s = repo.Create(ctx, *d); !s.ok()) Fail("inserting domains: " + s.message());
    InsertHistory(tasks, states, *d, i, now);
  }
}

double SelfResidentMB();
constexpr int kSequentialRuns = 21;

// The list handler's steps in this process on the same file, one at a time:
// where a single answer's time and memory go.
// Returns the median of the repository's own read of the rows.
double BreakDownList(const std::string& dsn) {
  kelpo::repository::SQLDomainRepository repo(OpenPool(dsn));
  const kelpo::core::Context ctx = kelpo::core::Context::Background();
  std::vector<double> reads;
  for (int i = 0; i < kSequentialRuns; ++i) {
    const auto t = Clock::now();
    auto list = repo.List(ctx);
    reads.push_back(Seconds(t));
    if (!list.ok() || list->size() != static_cast<size_t>(kDomains)) Fail("the repository's read failed");
  }
  std::sort(reads.begin(), reads.end());
  double query = 1e9, tree = 1e9, text = 1e9, tree_mb = 0;
  size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    auto list = repo.List(ctx);
    if (!list.ok()) Fail("listing domains: " + list.status().message());
    query = std::min(query, Seconds(t));
    const double before = SelfResidentMB();
    t = Clock::now();
    const Json body{{"items", *list}};
    tree = std::min(tree, Seconds(t));
    tree_mb = std::max(tree_mb, SelfResidentMB() - before);
    t = Clock::now();
    const std::string out = body.dump();
    text = std::min(text, Seconds(t));
    bytes = out.size();
  }
  std::printf("  %-46s %8.2f ms\n", "  in-process: query + scan (repository List)", query * 1000);
  std::printf("  %-46s %8.2f ms (+%.1f MB resident)\n", "  in-process: JSON tree of the list", tree * 1000,
              tree_mb);
  std::printf("  %-46s %8.2f ms (%.1f MB text)\n", "  in-process: dump to text", text * 1000,
              static_cast<double>(bytes) / 1e6);
  // What the handler does now: pages of rows written into pieces.
  double written = 1e9;
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    const auto t = Clock::now();
    const auto s = kelpo::httpapi::DomainListWriter(&repo, ctx, false)([&n](std::string_view piece) {
      n += piece.size();
      return kelpo::core::Status::OK();
    });
    written = std::min(written, Seconds(t));
    if (!s.ok() || n != bytes) Fail("the streamed list differs in size from the built one");
  }
  std::printf("  %-46s %8.2f ms\n", "  in-process: streamed writer (pages to pieces)", written * 1000);
  return reads[reads.size() / 2];
}

std::string SessionCookie(int port) {
  httplib::Client http("127.0.0.1", port);
  const Json body{{"identifier", kAdmin}, {"password", kAdminPassword}};
  auto res = http.Post("/api/v1/auth/login", body.dump(), "application/json");
  // Without any HTTP answer res is empty, and the message shows status 0.
  if (!res || res->status != 200) Fail("sign-in failed: HTTP " + std::to_string(res ? res->status : 0));
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  // Keeps the pair before the attributes: "sid=abc; Path=/" becomes "sid=abc". With no semicolon
  // find returns npos and the whole header is kept.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // Also catches a missing header, which reads as an empty string.
  if (cookie.find('=') == std::string::npos) Fail("sign-in answered without a session cookie");
  return cookie;
}

double ResidentMB(const std::string& proc, const std::string& field) {
  std::ifstream status("/proc/" + proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives these fields in kB: "VmRSS:   20480 kB" becomes 20.0. stod skips the blanks
    // and stops at the unit.
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  // Stands for a process that is gone or a field that is not there; the verdict in main therefore
  // also asks for a value above zero.
  return -1;
}

double ResidentMB(pid_t pid, const std::string& field) { return ResidentMB(std::to_string(pid), field); }
double SelfResidentMB() { return ResidentMB("self", "VmRSS"); }

// The highest resident memory of a process, sampled every 10 ms until Stop.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!done_.load()) {
            peak_ = std::max(peak_, ResidentMB(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  double Stop() {
    done_.store(true);
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  double peak_ = 0;
  std::thread thread_;
};

struct PageTime {
  std::string what;
  double median_ms = -1;  // below zero: the program answered no page
};

// Sequential medians of 50-row pages: the first, one deep in the list by
// expiry (its cursor taken from walking there), and a filtered one.
std::vector<PageTime> TimePages(httplib::Client& http, const httplib::Headers& cookie) {
  auto page = [&](const std::string& target, Json* out) {
    auto res = http.Get(target, cookie);
    if (!res || res->status != 200) return false;
    *out = Json::parse(res->body, nullptr, false);
    return out->is_object() && out->contains("total") && (*out)["items"].size() <= 50;
  };
  std::string deep = "/api/v1/domains?limit=50&sort=expires_at";
  Json j;
  for (int i = 0; i < 100 && page(deep, &j) && j["next_cursor"].is_string(); ++i) {
    deep = "/api/v1/domains?limit=50&sort=expires_at&cursor=" + j["next_cursor"].get<std::string>();
  }
  const std::pair<const char*, std::string> targets[] = {
      {"first page by name", "/api/v1/domains?limit=50"},
      {"last page by expiry (cursor)", deep},
      {"filtered, with servers", "/api/v1/domains?limit=50&q=host09&status=valid&include=servers"},
  };
  std::vector<PageTime> out;
  for (const auto& [what, target] : targets) {
    std::vector<double> runs;
    for (int i = 0; i < 51; ++i) {
      const auto t = Clock::now();
      if (!page(target, &j)) break;
      runs.push_back(Seconds(t) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    out.push_back({what, runs.size() == 51 ? runs[25] : -1});
  }
  return out;
}

// Fields stay zero when their line is absent. For the two error counts that is the normal case,
// since wrk prints those lines only when something went wrong.
struct WrkResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long long requests = 0;
  long long non_2xx = 0;
  long long socket_errors = 0;
};

// "1.23ms", "850.00us", "1.02s" -> milliseconds.
double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  if (unit == "m") return value * 60000.0;
  // What remains is "ms", which needs no conversion.
  return value;
}

WrkResult ParseWrk(const std::string& out) {
  WrkResult r;
  std::smatch m;
  const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  // The newline and blanks tie the match to a row of the latency table. The word boundary makes
  // the unit match whole, so the "m" for minutes cannot match the first letter of "ms".
  const std::regex p50(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)");
  const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  const std::regex total(R"(\n\s+([0-9]+) requests in)");
  const std::regex non2xx(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  const std::regex errors(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))");
  if (std::regex_search(out, m, rps)) r.requests_per_s = std::stod(m[1]);
  if (std::regex_search(out, m, p50)) r.p50_ms = ToMillis(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, p99)) r.p99_ms = ToMillis(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, total)) r.requests = std::stoll(m[1]);
  if (std::regex_search(out, m, non2xx)) r.non_2xx = std::stoll(m[1]);
  if (std::regex_search(out, m, errors)) {
    // Adds up connect, read, write and timeout: "connect 0, read 3, write 0, timeout 2" gives 5.
    for (int i = 1; i <= 4; ++i) r.socket_errors += std::stoll(m[i]);
  }
  return r;
}

// The cookie goes through a Lua script readable by us alone, not argv.
WrkResult RunWrk(const Options& o, const std::string& url, const std::string& script, int duration_s) {
  // The connection count is wrk's total over all threads, not per thread. stderr is merged in
  // because RunShell collects only stdout, and the failure message below should show wrk's own
  // words.
  const std::string cmd = "wrk --latency -t" + std::to_string(o.threads) + " -c" + std::to_string(o.connections) +
                          " -d" + std::to_string(duration_s) + "s --timeout 10s -s " + ts::Quote(script) + " " +
                          ts::Quote(url) + " 2>&1";
  const ts::CommandResult run = ts::RunShell(cmd);
  if (run.exit_code != 0) Fail("wrk failed: " + run.output);
  WrkResult r = ParseWrk(run.output);
  // A rate of zero is refused here, so later code may divide by the rate of any returned result.
  if (r.requests_per_s <= 0) Fail("could not read wrk's output:\n" + run.output);
  return r;
}

// Runs `sqlite3 -json` once, its output read to the end; seconds taken.
double TimeBareQuery(const std::string& db, std::string* output) {
  int out[2];
  if (::pipe(out) != 0) Fail("pipe");
  // The clock covers starting the process, opening the database, the query, reading the output and
  // the exit, which is the full cost of one command.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  // The child's stdout becomes the pipe. Each side closes the end it does not use; the parent
  // would otherwise hold a write end open itself and its read loop would never see the end.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("sqlite3", "sqlite3", "-readonly", "-json", db.c_str(), kBareQuery, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Waiting comes after the output is drained. The rows exceed what a pipe holds, so a parent that
  // waited first would block on a child that is blocked on writing.
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("sqlite3 failed (is the sqlite3 package installed?)");
  // The timed repetitions pass null: they read all the output as well, but drop it.
  if (output != nullptr) *output = std::move(text);
  return seconds;
}

// Durations the program logged for its own handling of `path` (ms), sorted.
std::vector<long long> LoggedDurations(const std::string& log, const std::string& path) {
  std::ifstream in(log);
  std::vector<long long> out;
  std::string line;
  // Takes both log styles: duration_ms=12 and "duration_ms": 12 each give 12.
  const std::regex duration(R"re("?duration_ms"?[=:]\s*([0-9]+))re");
  std::smatch m;
  while (std::getline(in, line)) {
    // The path must end at a quote or a blank, so /api/v1/domains does not pick up lines for
    // longer paths below it.
    if (line.find("\"" + path + "\"") == std::string::npos && line.find("=" + path + " ") == std::string::npos) {
      continue;
    }
    if (std::regex_search(line, m, duration)) out.push_back(std::stoll(m[1]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") {
      o.binary = argv[i + 1];
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) Fail("bad value for " + flag);
    if (flag == "--duration") o.duration_s = value;
    else if (flag == "--connections") o.connections = value;
    else if (flag == "--threads") o.threads = value;
    else if (flag == "--repetitions") o.repetitions = value;
    else Fail("unknown option " + flag);
  }
  if (argc % 2 == 0) Fail("usage: api_bench [--duration s] [--connections n] [--threads n] [--repetitions n] [--binary kelpo]");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  ::unsetenv("KELPO_CONFIG_PATH");
  ::unsetenv("DISPLAY");
  ts::TempDir base, work;
  std::printf("Stages\n");

  auto t = Clock::now();
  const std::string db = SeedBase(base.path());
  Stage("configuration with setup completed", t);

  t = Clock::now();
  Serve(o.binary, base.path(), work.Join("migrate.log")).Stop();
  Stage("first start (creates and migrates the database)", t);

  t = Clock::now();
  InsertDomains(db);
  Stage("10,000 domains with 40,000 tasks inserted", t);

  t = Clock::now();
  const std::string log = work.Join("serve.log");
  Serve serve(o.binary, base.path(), log);
  Stage("kelpo serve listening", t);
  const std::string origin = "http://127.0.0.1:" + std::to_string(serve.port());

  t = Clock::now();
  const std::string cookie = SessionCookie(serve.port());
  Stage("signed in", t);
  const double rss_idle = ResidentMB(serve.pid(), "VmRSS");

  // One list read by hand: checks the answer and shows a single request's cost.
  httplib::Client http("127.0.0.1", serve.port());
  http.set_read_timeout(60, 0);
  const httplib::Headers with_cookie{{"Cookie", cookie}};
  size_t body_bytes = 0;
  size_t api_items = 0;
  std::string api_first;
  std::vector<double> single;
  for (int i = 0; i < kSequentialRuns; ++i) {
    t = Clock::now();
    auto res = http.Get("/api/v1/domains", with_cookie);
    single.push_back(Seconds(t));
    if (!res || res->status != 200) Fail("GET /api/v1/domains: HTTP " + std::to_string(res ? res->status : 0));
    if (i == 0) {
      const Json list = Json::parse(res->body, nullptr, false);
      if (!list.is_object() || !list["items"].is_array()) Fail("GET /api/v1/domains did not answer a list");
      api_items = list["items"].size();
      if (api_items > 0) api_first = list["items"][0].value("name", "");
      body_bytes = res->body.size();
    }
  }
  std::sort(single.begin(), single.end());
  const double list_median = single[single.size() / 2];
  std::printf("  %-46s %8.2f ms (median of %d, %zu items, %.1f MB)\n", "one list request, sequential",
              list_median * 1000, kSequentialRuns, api_items, static_cast<double>(body_bytes) / 1e6);
  if (api_items != static_cast<size_t>(kDomains)) Fail("the list has " + std::to_string(api_items) + " items");
  const double rss_before = ResidentMB(serve.pid(), "VmRSS");

  const std::string script = work.Join("cookie.lua");
  ts::WriteAll(script, "wrk.headers[\"Cookie\"] = \"" + cookie + "\"\n");
  ::chmod(script.c_str(), 0600);
  const std::string plain = work.Join("plain.lua");
  ts::WriteAll(plain, "-- no headers\n");

  const std::vector<PageTime> pages = TimePages(http, with_cookie);

  t = Clock::now();
  PeakSampler during_lists(serve.pid());
  const WrkResult list = RunWrk(o, origin + "/api/v1/domains", script, o.duration_s);
  const double rss_during_lists = during_lists.Stop();
  Stage("wrk GET /api/v1/domains", t);
  const double rss_after_list = ResidentMB(serve.pid(), "VmRSS");

  // /healthz and nginx take turns, twice each, so both see the same load of
  // the machine; the better run of each counts.
  StaticNginx nginx(work.Join("nginx"));
  WrkResult health, yardstick;
  t = Clock::now();
  for (int i = 0; i < 2; ++i) {
    const WrkResult h = RunWrk(o, origin + "/healthz", plain, o.duration_s);
    const WrkResult n = RunWrk(o, nginx.url(), plain, o.duration_s);
    if (h.requests_per_s > health.requests_per_s) health = h;
    if (n.requests_per_s > yardstick.requests_per_s) yardstick = n;
  }
  Stage("wrk /healthz and nginx, alternating", t);
  const double health_share = health.requests_per_s / yardstick.requests_per_s;

  // The same /healthz run beside 1,000 connections that sent half a request
  // head and wait (spread over eight loopback addresses, each of which has
  // only a share of the connection slots).
  t = Clock::now();
  std::vector<std::unique_ptr<ts::RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<ts::RawClient>(serve.port(), "127.0.0." + std::to_string(2 + i % 8));
    if (!c->ok() || !c->Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0")) Fail("opening idle connection " + std::to_string(i));
    idle.push_back(std::move(c));
  }
  const WrkResult crowded = RunWrk(o, origin + "/healthz", plain, std::min(o.duration_s, 8));
  idle.clear();
  Stage("wrk /healthz beside 1,000 idle half-open connections", t);

  const double rss = ResidentMB(serve.pid(), "VmRSS");
  const double hwm = ResidentMB(serve.pid(), "VmHWM");
  const std::vector<long long> handled = LoggedDurations(log, "/api/v1/domains");
  const std::vector<long long> handled_health = LoggedDurations(log, "/healthz");
  serve.Stop();

  t = Clock::now();
  const double repository_median = BreakDownList(db);
  Stage("list steps in-process", t);

  t = Clock::now();
  std::string rows_json;
  TimeBareQuery(db, &rows_json);  // warms the page cache
  const Json rows = Json::parse(rows_json, nullptr, false);
  if (!rows.is_array() || rows.size() != api_items || rows[0].value("name", "") != api_first) {
    Fail("sqlite3 printed other rows than the API listed");
  }
  std::vector<double> bare;
  for (int i = 0; i < o.repetitions; ++i) bare.push_back(TimeBareQuery(db, nullptr));
  Stage("sqlite3 -json, " + std::to_string(o.repetitions) + " runs", t);
  std::sort(bare.begin(), bare.end());
  double bare_total = 0;
  for (double s : bare) bare_total += s;
  const double bare_qps = static_cast<double>(bare.size()) / bare_total;
  const double ratio = list.requests_per_s / bare_qps;

  std::printf("\nwrk: %d threads, %d connections, %d s per run; sqlite3 %s: %d sequential runs (%.1f MB JSON)\n",
              o.threads, o.connections, o.duration_s, "-readonly -json", o.repetitions,
              static_cast<double>(rows_json.size()) / 1e6);
  std::printf("\n%-40s %14s %14s  %s\n", "measure", "value", "goal", "result");
  std::printf("%s\n", std::string(78, '-').c_str());
  std::printf("%-40s %14.1f %14s\n", "GET /api/v1/domains requests/s", list.requests_per_s, "");
  std::printf("%-40s %14.2f %14s\n", "GET /api/v1/domains p50 latency ms", list.p50_ms, "");
  std::printf("%-40s %14.2f %14s\n", "GET /api/v1/domains p99 latency ms", list.p99_ms, "");
  const double over_repository = list_median / repository_median;
  std::printf("%-40s %14.2f %14s\n", "one list, sequential median ms", list_median * 1000, "");
  std::printf("%-40s %14.2f %14s\n", "repository List, in-process median ms", repository_median * 1000, "");
  std::printf("%-40s %14.2f %14s  %s\n", "list median / repository median", over_repository, "<= 2.00",
              Verdict(over_repository <= 2.0).c_str());
  for (const PageTime& p : pages) {
    if (p.median_ms < 0) {
      std::printf("%-40s %14s %14s  %s\n", ("50-row page ms: " + p.what).c_str(), "n/a", "<= 5", "MISS");
    } else {
      std::printf("%-40s %14.2f %14s  %s\n", ("50-row page ms: " + p.what).c_str(), p.median_ms, "<= 5",
                  Verdict(p.median_ms <= 5).c_str());
    }
  }
  std::printf("%-40s %14.1f %14s  %s\n", ("resident MB during " + std::to_string(o.connections) + " lists").c_str(),
              rss_during_lists, "<= 40", Verdict(rss_during_lists > 0 && rss_during_lists <= 40).c_str());
  std::printf("%-40s %14.1f %14s\n", "sqlite3 -json queries/s", bare_qps, "");
  std::printf("%-40s %14.2f %14s\n", "sqlite3 -json median ms", bare[bare.size() / 2] * 1000, "");
  std::printf("%-40s %14.2f %14s  %s\n", "list req/s / bare queries/s", ratio, ">= 0.50",
              Verdict(ratio >= 0.5).c_str());
  std::printf("%-40s %14.1f %14s  %s\n", "/healthz requests/s", health.requests_per_s, ">= 30000",
              Verdict(health.requests_per_s >= 30000).c_str());
  std::printf("%-40s %14.2f %14s\n", "/healthz p99 latency ms", health.p99_ms, "");
  std::printf("%-40s %14.1f %14s\n", "  beside 1,000 idle connections", crowded.requests_per_s, "");
  std::printf("%-40s %14.2f %14s\n", "  beside 1,000 idle connections, p99 ms", crowded.p99_ms, "");
  std::printf("%-40s %14.1f %14s\n", "nginx 2-byte file requests/s", yardstick.requests_per_s, "");
  std::printf("%-40s %14.2f %14s  %s\n", "/healthz req/s / nginx req/s", health_share, ">= 0.50",
              Verdict(health_share >= 0.5).c_str());
  std::printf("%-40s %14.1f %14s  %s\n", "resident memory after the runs MB", rss, "< 40",
              Verdict(rss > 0 && rss < 40).c_str());
  std::printf("%-40s %14.1f %14s\n", "  signed in, no list yet MB", rss_idle, "");
  std::printf("%-40s %14.1f %14s\n", "  after the sequential lists MB", rss_before, "");
  std::printf("%-40s %14.1f %14s\n", "  after the list run MB", rss_after_list, "");
  std::printf("%-40s %14.1f %14s\n", "  peak (VmHWM) MB", hwm, "");
  if (!handled.empty()) {
    std::printf("%-40s %14lld %14s\n", "list handler ms, logged median", handled[handled.size() / 2], "");
    std::printf("%-40s %14lld %14s\n", "list handler ms, logged p99", handled[handled.size() * 99 / 100], "");
  }
  if (!handled_health.empty()) {
    std::printf("%-40s %14lld %14s\n", "/healthz handler ms, logged p99", handled_health[handled_health.size() * 99 / 100],
                "");
  }
  const long long bad = list.non_2xx + health.non_2xx + list.socket_errors + health.socket_errors + crowded.non_2xx +
                        crowded.socket_errors;
  if (bad > 0) {
    std::printf("\nwarning: %lld non-2xx answers or socket errors (list %lld/%lld, healthz %lld/%lld)\n", bad,
                list.non_2xx, list.socket_errors, health.non_2xx, health.socket_errors);
  }
  return 0;
}
