// The real renewal of 40 due domains (8 DNS zones) against a loopback Pebble,
// one run with 4 renewals at once beside one with 1: each renewal is a full
// dns-01 issuance through the ACME client with the shared, registered
// account. Goal: the 4-wide run takes at most 0.4 times as long. Run by hand
// (not a test; bench/report.py runs it): renewal_parallel_pebble_bench [domains, default 40]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backend/internal/acme/client.h"
#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/certservice/renewal.h"

namespace kelpo::certservice {
namespace {

using Clock = std::chrono::steady_clock;
const core::Context kCtx = core::Context::Background();

// Every domain due (never issued), listed by name.
class Domains : public DomainLister {
 public:
  Domains(int count, const std::string& run) {
    for (int i = 0; i < count; ++i) {
      domain::Domain d;
      d.id = run + "-" + std::to_string(i);
      d.name = "h" + std::to_string(i) + "." + run + ".zone" + std::to_string(i % 8) + ".example";
      d.auto_renew = true;
      d.status = "pending";
      domains_.push_back(d);
    }
  }
  core::Result<domain::RenewalCandidates> ListRenewalCandidates(const core::Context&,
                                                                const domain::RenewalCandidateQuery&) override {
    return domain::RenewalCandidates{domains_, static_cast<int64_t>(domains_.size())};
  }
  std::string NameOf(const std::string& id) const {
    for (const auto& d : domains_) {
      if (d.id == id) return d.name;
    }
    return {};
  }

 private:
  std::vector<domain::Domain> domains_;
};

// One issuance per renewal, as the product does it: a fresh client (and its
// sleeps and challenge provider) for each, the account registered once.
class PebbleIssuer : public CertificateIssuer {
 public:
  PebbleIssuer(const acme::testing::PebbleServers* pebble, const Domains* domains, std::string account_url,
               EVP_PKEY* key)
      : pebble_(pebble), domains_(domains), account_url_(std::move(account_url)), key_(key) {}
  core::Result<IssueResult> Issue(const core::Context& ctx, const std::string& domain_id) override {
    const std::string name = domains_->NameOf(domain_id);
    auto http = httpclient::NewClient({.ca_file = pebble_->TLSCertFile()});
    auto dns = acme::NewAresResolver({pebble_->DNSResolver()});
    acme::testing::ShortSleepEnv env;
    acme::testing::ChallTestSrvProvider provider(pebble_);
    acme::Client client({.directory_url = pebble_->DirectoryURL()}, http.get(), &env, dns.get(), key_);
    client.SetAccountURL(account_url_);
    auto cert = client.Obtain(ctx, {name}, &provider, "");
    if (!cert.ok()) return cert.status();
    return IssueResult{domain_id, {name}, {}};
  }

 private:
  const acme::testing::PebbleServers* pebble_;
  const Domains* domains_;
  const std::string account_url_;
  EVP_PKEY* key_;
};

double Run(const acme::testing::PebbleServers& pebble, int domains, int parallelism, const std::string& account_url,
           EVP_PKEY* key, const std::string& label) {
  Domains listed(domains, label);
  PebbleIssuer issuer(&pebble, &listed, account_url, key);
  RenewalPolicy policy;
  policy.parallelism = parallelism;
  RenewalScheduler scheduler(&listed, &issuer, policy);
  const auto start = Clock::now();
  auto report = scheduler.RunOnce(kCtx);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!report.ok() || report->succeeded != domains) {
    std::fprintf(stderr, "%s: run failed: %s\n", label.c_str(),
                 report.ok() ? (report->errors.empty() ? "?" : report->errors[0].c_str())
                             : report.status().message().c_str());
    std::exit(2);
  }
  std::printf("%-10s %3d domains, %d at once: %6.2f s\n", label.c_str(), domains, parallelism, seconds);
  return seconds;
}

}  // namespace
}  // namespace kelpo::certservice

int main(int argc, char** argv) {
  using namespace kelpo;
  const int domains = argc > 1 ? std::atoi(argv[1]) : 40;
  acme::testing::PebbleServers pebble({"PEBBLE_AUTHZREUSE=0"});
  if (!pebble.ok()) {
    std::fprintf(stderr, "Pebble did not start: %s\n", pebble.failure().c_str());
    return 2;
  }
  auto key = acme::GenerateP256Key().value();
  auto http = httpclient::NewClient({.ca_file = pebble.TLSCertFile()});
  acme::Client registrar({.directory_url = pebble.DirectoryURL()}, http.get(), core::Env::Default(), nullptr,
                         key.get());
  auto reg = registrar.Register(core::Context::Background(), "ops@example.com");
  if (!reg.ok()) {
    std::fprintf(stderr, "registration failed: %s\n", reg.status().message().c_str());
    return 2;
  }
  const double serial = certservice::Run(pebble, domains, 1, reg->account_url, key.get(), "serial");
  const double wide = certservice::Run(pebble, domains, 4, reg->account_url, key.get(), "parallel");
  const double ratio = wide / serial;
  std::printf("ratio %.2f (goal <= 0.40): %s\n", ratio, ratio <= 0.4 ? "met" : "missed");
  return 0;
}
