#include "backend/internal/setup/tester.h"

#include <algorithm>
#include <array>

#include "backend/internal/acme/jws.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/core/text.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::setup {
namespace {

using namespace std::chrono_literals;
using core::Status;

// Clean-up gets this long of its own, whatever happened to the request.
constexpr core::Duration kCleanupLimit = 30s;

// Only the looked-up values are trimmed, so expected must come without outer spaces. One match is
// enough, as a name can carry several TXT values.
bool HasValue(const std::vector<std::string>& values, const std::string& expected) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return core::TrimSpace(v) == expected; });
}

}  // namespace

// The timeout is settled first because the interval is measured against it. With -5 s and 40 s,
// the timeout becomes 30 s, 40 s is then too long, and the interval becomes 2 s.
WaitTiming NormalizeWaitTiming(core::Duration timeout, core::Duration interval) {
  if (timeout <= core::Duration::zero()) timeout = 30s;
  if (interval <= core::Duration::zero() || interval > timeout) interval = std::min<core::Duration>(timeout, 2s);
  return {timeout, interval};
}

core::Result<std::string> RandomURLText(core::Env* env, size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  KELPO_RETURN_IF_ERROR(env->RandomBytes(raw));
  return core::Base64URLEncode(std::string(raw.begin(), raw.end()));
}

// Trimming comes first so that a dot before trailing spaces is still found. A second trailing dot
// stays and is left to the validity check.
std::string NormalizeTestDomain(const std::string& domain) {
  std::string out = core::TrimSpace(domain);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return core::ToLower(out);
}

core::Result<std::string> CheckTestDomain(const std::string& domain) {
  std::string normalized = NormalizeTestDomain(domain);
  if (!domain::IsValidName(normalized)) {
    return Status::Error("DNS 测试域名格式无效：" + core::TrimSpace(domain), core::ErrorKind::kInvalidArgument);
  }
  return normalized;
}

Status WaitForTXT(const core::Context& ctx, PublicDNS* dns, core::Env* env, const std::string& fqdn,
                  const std::string& expected, core::Duration timeout, core::Duration interval) {
  if (dns == nullptr) return Status::Error("TXT 查询服务未初始化", core::ErrorKind::kUnavailable);
  const WaitTiming timing = NormalizeWaitTiming(timeout, interval);
  const core::TimePoint deadline = env->Now() + timing.timeout;
  for (;;) {
    auto values = dns->LookupTXT(ctx, fqdn);
    // Checked before the lookup's result, so a cancelled request reports its own error and not a
    // failed lookup.
    if (Status s = ctx.Err(); !s.ok()) return s;
    if (values.ok() && HasValue(*values, expected)) return Status::OK();
    const core::TimePoint now = env->Now();
    // Tested after the lookup, so there is a last look at the deadline itself. Until then a failed
    // lookup is simply retried.
    if (now >= deadline) {
      if (!values.ok()) return Status::Wrap("查询 TXT 记录失败：", values.status());
      return Status::Error("查询结果中未找到测试 TXT 值", core::ErrorKind::kNotFound);
    }
    // The last sleep is cut to the time left: 5 s with an interval of 2 s gives looks at 0, 2, 4
    // and 5 s.
    KELPO_RETURN_IF_ERROR(env->Sleep(ctx, std::min<core::Duration>(timing.interval, deadline - now)));
  }
}

TestOutcome Tester::Verify(const core::Context& ctx, const std::string& provider_id, const std::string& test_domain,
                           const dnsprovider::Credentials& credentials) const {
  TestOutcome out;
  if (factory_ == nullptr || dns_ == nullptr || env_ == nullptr) {
    out.error = Status::Error("DNS 验证服务未初始化", core::ErrorKind::kUnavailable);
    return out;
  }
  auto checked = CheckTestDomain(test_domain);
  if (!checked.ok()) {
    out.error = checked.status();
    return out;
  }
  const std::string& domain = *checked;
  auto cleaned = dnsprovider::ValidateCredentials(provider_id, credentials);
  if (!cleaned.ok()) {
    out.error = cleaned.status();
    return out;
  }
  auto provider = factory_->Create(provider_id, *cleaned);
  if (!provider.ok()) {
    out.error = provider.status();
    return out;
  }
  auto token = RandomURLText(env_, 24);
  if (!token.ok()) {
    out.error = Status::Wrap("生成 DNS 测试标识失败：", token.status());
    return out;
  }
  auto key_auth = RandomURLText(env_, 48);
  if (!key_auth.ok()) {
    out.error = Status::Wrap("生成 DNS 测试授权值失败：", key_auth.status());
    return out;
  }

  // The name the ACME client would check: a wildcard is validated at its base name.
  const std::string base = core::StartsWith(domain, "*.") ? domain.substr(2) : domain;
  const std::string fqdn = "_acme-challenge." + base + ".";
  const std::string value = acme::DNS01Value(*key_auth);
  std::string record = fqdn;
  if (auto followed = dns_->FollowCNAME(ctx, fqdn); followed.ok()) {
    record = *followed;
  } else if (logger_) {
    logger_->Warn("DNS 测试记录的 CNAME 查询失败，按原名称检查",
                  {{"record_name", fqdn}, logging::ErrAttr(followed.status())});
  }
  out.report.record_name = record;
  out.verification_error = true;  // every failure from here on carries the stages

  auto clean_up = [&]() -> Status {
    const core::CleanupContext cleanup_ctx(ctx, kCleanupLimit);
    return (*provider)->CleanUp(cleanup_ctx, domain, *token, *key_auth);
  };

  if (Status presented = (*provider)->Present(ctx, domain, *token, *key_auth); !presented.ok()) {
    out.report.stages.push_back(stages::CreateFailed());
    out.error = Status::Wrap("创建 DNS 测试记录失败：", presented);
    // A provider may have written part of the record before failing.
    if (Status cleaned_up = clean_up(); !cleaned_up.ok() && logger_) {
      logger_->Warn("创建失败后清理 DNS 测试记录失败", {{"record_name", fqdn}, logging::ErrAttr(cleaned_up)});
    }
    return out;
  }
  out.report.stages.push_back(stages::CreateCompleted());

  if (Status waited = WaitForTXT(ctx, dns_, env_, record, value, timing_.timeout, timing_.interval); !waited.ok()) {
    out.report.stages.push_back(stages::QueryFailed());
    if (Status cleaned_up = clean_up(); !cleaned_up.ok()) {
      out.report.stages.push_back(stages::CleanupFailedAfterMiss());
      out.error = Status::Wrap("DNS 测试记录未通过公网查询，且自动清理失败：", cleaned_up);
    } else {
      out.report.stages.push_back(stages::CleanupCompletedAfterMiss());
      out.error = Status::Wrap("DNS 测试记录未通过公网查询：", waited);
    }
    return out;
  }
  out.report.stages.push_back(stages::QueryCompleted());

  if (Status cleaned_up = clean_up(); !cleaned_up.ok()) {
    out.report.stages.push_back(stages::CleanupFailed());
    out.error = Status::Wrap("DNS 测试记录已创建并确认生效，但自动清理失败：", cleaned_up);
    return out;
  }
  out.report.stages.push_back(stages::CleanupCompleted());
  if (auto after = dns_->LookupTXT(ctx, record); after.ok() && HasValue(*after, value)) {
    out.report.stages.back() = stages::CleanupStillVisible();
  }
  out.verification_error = false;
  return out;
}

}  // namespace kelpo::setup
