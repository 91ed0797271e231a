/*
 * Runs the online credential test and, when it passes, stores the credentials and opens a session
 * that later calls must match. Verify goes through input checks, the test, two random texts, the
 * secret store and then the session, so a failure at any step opens no session. Check and Consume
 * share Match, while Revoke drops sessions by reference. The session map is guarded by mu_, which
 * is not held during the test or the store call.
 */
#include "backend/internal/setup/dns_verification.h"

#include "backend/internal/core/text.h"

namespace kelpo::setup {
namespace {

using core::Status;

// Sessions hold this form and Match applies it again, so " CloudFlare " and "CLOUDFLARE" both
// compare as "cloudflare".
std::string NormalizeProvider(const std::string& id) { return core::ToLower(core::TrimSpace(id)); }

}  // namespace

DNSVerificationOutcome DNSVerificationManager::Verify(const core::Context& ctx, const DNSVerificationInput& input) {
  DNSVerificationOutcome out;
  if (tester_ == nullptr || secrets_ == nullptr || env_ == nullptr) {
    out.error = Status::Error("DNS 在线验证服务未初始化", core::ErrorKind::kUnavailable);
    return out;
  }
  const std::string provider = NormalizeProvider(input.provider_id);
  if (provider.empty()) {
    out.error = Status::Error("DNS 服务商不能为空", core::ErrorKind::kInvalidArgument);
    return out;
  }
  auto domain = CheckTestDomain(input.test_domain);
  if (!domain.ok()) {
    out.error = domain.status();
    return out;
  }
  dnsprovider::Credentials credentials;
  // Blank values stay as empty strings. Keys that become equal once trimmed collapse into one, and
  // the later one overwrites the earlier.
  for (const auto& [key, value] : input.credentials) credentials[core::TrimSpace(key)] = core::TrimSpace(value);

  TestOutcome tested = tester_->Verify(ctx, provider, *domain, credentials);
  // Copied before the error check, so a failed test still hands back the stages it reached.
  out.result.test_report = tested.report;
  if (!tested.error.ok()) {
    out.error = tested.error;
    out.verification_error = tested.verification_error;
    return out;
  }
  auto token = RandomURLText(env_, 32);
  if (!token.ok()) {
    out.error = Status::Wrap("生成 DNS 验证令牌失败：", token.status());
    return out;
  }
  auto suffix = RandomURLText(env_, 18);
  if (!suffix.ok()) {
    out.error = Status::Wrap("生成 DNS 凭据引用失败：", suffix.status());
    return out;
  }
  const std::string reference = "secret://dns/" + provider + "/" + *suffix;
  // Stored before the session opens, so a token cannot name a reference whose save failed.
  if (Status stored = secrets_->Put(ctx, reference, credentials); !stored.ok()) {
    out.error = Status::Wrap("加密保存 DNS 凭据失败：", stored);
    return out;
  }
  const core::TimePoint now = env_->Now();
  const core::TimePoint expires = now + kSessionLifetime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    DropExpired(now);
    sessions_[*token] = Session{provider, *domain, reference, expires};
  }
  out.result.credential_ref = reference;
  out.result.verification_token = *token;
  out.result.expires_at = expires;
  return out;
}

void DNSVerificationManager::DropExpired(core::TimePoint now) {
  // A session is already over at its expiry instant: one opened at 12:00:00 is gone at 12:15:00.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

Status DNSVerificationManager::Match(const std::string& token, const std::string& provider_id,
                                     const std::string& credential_ref, const std::string& test_domain, bool consume) {
  if (env_ == nullptr) return Status::Error("DNS 在线验证服务未初始化", core::ErrorKind::kUnavailable);
  const std::string key = core::TrimSpace(token);
  if (key.empty()) return Status::Error("必须先完成 DNS API 在线验证", core::ErrorKind::kInvalidArgument);
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping expired sessions before the lookup gives an expired token the same answer as an
  // unknown one.
  DropExpired(env_->Now());
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    return Status::Error("DNS 验证令牌无效或已经过期，请重新测试", core::ErrorKind::kNotFound);
  }
  const Session& s = it->second;
  if (s.provider_id != NormalizeProvider(provider_id) || s.credential_ref != core::TrimSpace(credential_ref) ||
      s.test_domain != NormalizeTestDomain(test_domain)) {
    return Status::Error("DNS 验证结果与当前配置不匹配，请重新测试", core::ErrorKind::kConflict);
  }
  // Lookup, comparison and erase share one lock, so two concurrent Consume calls cannot both
  // succeed with one token. `s` refers into the erased entry and must not be used after this.
  if (consume) sessions_.erase(it);
  return Status::OK();
}

Status DNSVerificationManager::Check(const std::string& token, const std::string& provider_id,
                                     const std::string& credential_ref, const std::string& test_domain) {
  return Match(token, provider_id, credential_ref, test_domain, false);
}

Status DNSVerificationManager::Consume(const std::string& token, const std::string& provider_id,
                                       const std::string& credential_ref, const std::string& test_domain) {
  return Match(token, provider_id, credential_ref, test_domain, true);
}

void DNSVerificationManager::Revoke(const std::string& credential_ref) {
  const std::string ref = core::TrimSpace(credential_ref);
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sessions_, [&ref](const auto& entry) { return entry.second.credential_ref == ref; });
}

}  // namespace kelpo::setup
