// The online DNS credential test: with the given credentials, create a
// temporary dns-01 TXT record through the provider's API, wait until public
// DNS shows it, and remove it again, reporting every stage.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/setup/dns_report.h"
#include "backend/internal/setup/public_dns.h"

namespace kelpo::setup {

// A timeout of zero or less becomes 30 s; an interval of zero or less, or
// above the timeout, becomes the smaller of the timeout and 2 s.
struct WaitTiming {
  core::Duration timeout{};
  core::Duration interval{};
};
WaitTiming NormalizeWaitTiming(core::Duration timeout, core::Duration interval);

// Trimmed, one trailing dot dropped, lower-cased.
std::string NormalizeTestDomain(const std::string& domain);
// The normalised test domain, or "DNS 测试域名格式无效：<as given, trimmed>".
core::Result<std::string> CheckTestDomain(const std::string& domain);

// `bytes` random bytes as unpadded URL-safe Base64.
core::Result<std::string> RandomURLText(core::Env* env, size_t bytes);

// Looks `fqdn` up at once and then every interval until one value (trimmed)
// equals `expected`. At the deadline: "查询 TXT 记录失败：…" when the last
// lookup failed, else "查询结果中未找到测试 TXT 值"; the context's own error
// when it ends first.
core::Status WaitForTXT(const core::Context& ctx, PublicDNS* dns, core::Env* env, const std::string& fqdn,
                        const std::string& expected, core::Duration timeout, core::Duration interval);

struct TestOutcome {
  DNSVerificationReport report;
  core::Status error;  // OK: the credentials passed (also with the warning stage)
  // The failure happened in the online stages; `report` shows the stages reached.
  bool verification_error = false;
};

class Tester {
 public:
  // `factory` and `dns` must outlive the tester; `logger` may be null.
  Tester(const dnsprovider::ProviderFactory* factory, PublicDNS* dns, core::Duration timeout, core::Duration interval,
         core::Env* env = core::Env::Default(), logging::Logger* logger = nullptr)
      : factory_(factory), dns_(dns), timing_(NormalizeWaitTiming(timeout, interval)), env_(env), logger_(logger) {}

  TestOutcome Verify(const core::Context& ctx, const std::string& provider_id, const std::string& test_domain,
                     const dnsprovider::Credentials& credentials) const;
  TestOutcome VerifyWithReport(const core::Context& ctx, const std::string& provider_id,
                               const std::string& test_domain, const dnsprovider::Credentials& credentials) const {
    return Verify(ctx, provider_id, test_domain, credentials);
  }

  const WaitTiming& timing() const { return timing_; }

 private:
  const dnsprovider::ProviderFactory* factory_;
  PublicDNS* dns_;
  WaitTiming timing_;
  core::Env* env_;
  logging::Logger* logger_;
};

}  // namespace kelpo::setup
