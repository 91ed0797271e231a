// Seconds per single-name certificate from one loopback Pebble (validation
// delay off, no authorization reuse): this client beside the lego CLI, in
// one run, alternating so both see the same machine load. Each side
// registers its account during one untimed warm-up issuance.
//
// Ours runs as the product does: a fresh issuer (and HTTP client) per
// certificate, with the configuration's default propagation timing (900 s,
// polled every 10 s) unless --interval names another polling interval. lego
// runs one process per certificate with the same timeout and interval.
//
//   acme_bench [certificates per client, default 5] [--interval seconds] [--trace]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/internal/acme/issuer.h"
#include "backend/internal/acme/jws.h"
#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::acme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Quote;

// The configuration's defaults (propagation_timeout_secs, propagation_polling_interval_secs).
constexpr auto kPropagationTimeout = 900s;
constexpr auto kDefaultPropagationInterval = 10s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Join(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : " ", x);
    out += buf;
  }
  return out;
}

// The real environment, adding up the sleeps it is asked for.
class TallyEnv : public core::RealEnv {
 public:
  core::Status Sleep(const core::Context& ctx, core::Duration d) override {
    slept += d;
    return RealEnv::Sleep(ctx, d);
  }
  core::Duration slept{};
};

// Prints every ACME request with its status, Retry-After and time taken.
class TracingHTTP : public httpclient::Client {
 public:
  explicit TracingHTTP(std::unique_ptr<httpclient::Client> inner) : inner_(std::move(inner)) {}
  core::Result<httpclient::Response> Do(const core::Context& ctx, const httpclient::Request& req) override {
    const auto start = Clock::now();
    auto r = inner_->Do(ctx, req);
    std::fprintf(stderr, "  %6.3f s  %-4s %-60s %ld retry-after=%s\n", Seconds(Clock::now() - start),
                 req.method.c_str(), httpclient::RedactURL(req.url).c_str(), r.ok() ? r->status : -1L,
                 r.ok() ? r->Header("retry-after").c_str() : "");
    return r;
  }

 private:
  std::unique_ptr<httpclient::Client> inner_;
};

struct Bench {
  testing::PebbleServers* servers;
  bool trace = false;
  std::chrono::seconds interval;
  AccountUser user;
  TallyEnv env;
  std::string lego_dir;

  // One certificate through a fresh issuer; seconds, or a negative value on failure.
  double Ours(const std::string& name) {
    testing::ChallTestSrvProvider provider(servers);
    std::unique_ptr<httpclient::Client> traced;
    if (trace) traced = std::make_unique<TracingHTTP>(httpclient::NewClient());
    // Both environments lead to Pebble; HTTP and DNS come from SSL_CERT_FILE and KELPO_DNS_RESOLVERS.
    IssuerDeps deps{{servers->DirectoryURL(), servers->DirectoryURL()}, traced.get(), nullptr, &env};
    const auto start = Clock::now();
    auto issuer = NewIssuerFactory(kPropagationTimeout, interval, deps)(&user, &provider, "production");
    auto resource = issuer->Obtain(core::Context::Background(), {{name}, user.email, "production", ""});
    const double took = Seconds(Clock::now() - start);
    if (!resource.ok()) {
      std::fprintf(stderr, "ours failed for %s: %s\n", name.c_str(), resource.status().message().c_str());
      return -1;
    }
    return took;
  }

  double Lego(const std::string& name) {
    const std::string log = lego_dir + "/lego.log";
    const std::string cmd =
        "EXEC_PATH=" + Quote(ACME_BENCH_LEGO_HOOK) + " EXEC_PROPAGATION_TIMEOUT=" +
        std::to_string(kPropagationTimeout.count()) + " EXEC_POLLING_INTERVAL=" +
        std::to_string(interval.count()) + " LEGO_CA_CERTIFICATES=" + Quote(servers->TLSCertFile()) +
        " CHALLTESTSRV_URL=" + Quote(servers->ManagementURL()) +
        " lego --accept-tos --email ops@example.com --server " + Quote(servers->DirectoryURL()) +
        " --dns exec --dns.resolvers " + Quote(servers->DNSResolver()) + " --dns.disable-cp --domains " +
        Quote(name) + " --path " + Quote(lego_dir) + " run >" + Quote(log) + " 2>&1";
    const auto start = Clock::now();
    const auto result = testsupport::RunShell(cmd);
    const double took = Seconds(Clock::now() - start);
    if (result.exit_code != 0 || !testsupport::Exists(lego_dir + "/certificates/" + name + ".crt")) {
      std::fprintf(stderr, "lego failed for %s:\n%s\n", name.c_str(), testsupport::ReadAll(log).c_str());
      return -1;
    }
    if (trace) std::fprintf(stderr, "%s\n", testsupport::ReadAll(log).c_str());
    return took;
  }
};

int Run(int count, std::chrono::seconds interval, bool trace) {
  testing::PebbleServers servers({"PEBBLE_AUTHZREUSE=0"});
  if (!servers.ok()) {
    std::fprintf(stderr, "pebble did not start (are pebble and pebble-challtestsrv installed?)\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", servers.TLSCertFile().c_str(), 1);
  ::setenv("KELPO_DNS_RESOLVERS", servers.DNSResolver().c_str(), 1);

  testsupport::TempDir lego_dir;
  auto key = GenerateP256Key();
  if (!key.ok()) return 1;
  AccountUser user{"ops@example.com", std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free), {}};
  Bench bench{&servers, trace, interval, std::move(user), {}, lego_dir.path()};

  if (bench.Ours("warm-ours.example.com") < 0 || bench.Lego("warm-lego.example.com") < 0) return 1;
  std::vector<double> ours, lego;
  core::Duration slept{};
  for (int i = 0; i < count; ++i) {
    bench.env.slept = {};
    const double o = bench.Ours("ours-" + std::to_string(i) + ".example.com");
    slept += bench.env.slept;
    const double l = bench.Lego("lego-" + std::to_string(i) + ".example.com");
    if (o < 0 || l < 0) return 1;
    ours.push_back(o);
    lego.push_back(l);
  }
  const double ours_median = Median(ours), lego_median = Median(lego);
  std::printf("certificates per client: %d (single name, dns-01, propagation interval %llds)\n", count,
              static_cast<long long>(interval.count()));
  std::printf("ours  median %.3f s/cert  [%s]  mean sleep %.3f s/cert\n", ours_median, Join(ours).c_str(),
              Seconds(slept) / count);
  std::printf("lego  median %.3f s/cert  [%s]\n", lego_median, Join(lego).c_str());
  std::printf("ratio ours/lego: %.2f\n", ours_median / lego_median);
  return 0;
}

}  // namespace
}  // namespace kelpo::acme

int main(int argc, char** argv) {
  int count = 5;
  bool trace = false;
  std::chrono::seconds interval = kelpo::acme::kDefaultPropagationInterval;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      interval = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (int n = std::atoi(argv[i]); n > 0) {
      count = n;
    } else {
      std::fprintf(stderr, "usage: %s [certificates per client] [--interval seconds] [--trace]\n", argv[0]);
      return 2;
    }
  }
  return kelpo::acme::Run(count, interval, trace);
}
