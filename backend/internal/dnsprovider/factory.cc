/*
 * Builds a challenge provider from an identifier and a credential map. Create looks the identifier
 * up in the catalogue, validates the credentials, then fills the matching client's config from the
 * cleaned map and the configured endpoints. Google Cloud and CNAME delegation need JSON parsed
 * first and have their own methods; delegation calls Create again for its target. Failures come
 * back as status values under a prefix or marker naming the step that failed, and JSON exceptions
 * are turned into statuses here.
 */
#include "backend/internal/dnsprovider/factory.h"

#include "backend/internal/core/text.h"
#include "backend/internal/dnsprovider/aliyun.h"
#include "backend/internal/dnsprovider/cloudflare.h"
#include "backend/internal/dnsprovider/delegation.h"
#include "backend/internal/dnsprovider/dnspod.h"
#include "backend/internal/dnsprovider/errors.h"
#include "backend/internal/dnsprovider/googlecloud.h"
#include "backend/internal/dnsprovider/huaweicloud.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/route53.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;
using ProviderResult = core::Result<std::unique_ptr<acme::ChallengeProvider>>;

// A missing key reads as "", so an optional field that was left out and one that was left blank
// reach the client configs alike.
std::string Get(const Credentials& c, const std::string& key) {
  const auto it = c.find(key);
  return it == c.end() ? "" : it->second;
}

// A client's own build result under the provider's failure message.
ProviderResult Built(core::Result<std::unique_ptr<TXTRecordProvider>> built, const std::string& prefix) {
  if (!built.ok()) return Status::Wrap(prefix, built.status());
  // Ownership moves out of the result and up to the base interface, which is all that callers of
  // the factory see.
  return std::unique_ptr<acme::ChallengeProvider>(std::move(*built));
}

// The parser's position only: its own text may quote the (secret) input.
Status JSONSyntaxError(const json::exception& e) {
  // Of the library's exceptions, the parse error is the one that carries a byte offset; the others
  // get the general message.
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) {
    return Status::Error("JSON 第 " + std::to_string(parse->byte) + " 字节处语法错误", core::ErrorKind::kInvalidArgument);
  }
  return Status::Error("JSON 格式错误", core::ErrorKind::kInvalidArgument);
}

// Success means valid JSON of whatever kind: "null" and "3" parse too, so both callers check for
// an object themselves.
core::Result<json> ParseJSON(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return JSONSyntaxError(e);
  }
}

}  // namespace

// The order matters: availability is tested before the credentials, so a provider that is not open
// yet is reported as such whatever was entered. The builders below read the validated copy, not
// the caller's map.
ProviderResult ChallengeProviderFactory::Create(const std::string& provider_id,
                                                const Credentials& credentials) const {
  auto descriptor = GetDescriptor(provider_id);
  if (!descriptor.ok()) return descriptor.status();
  // From here on the catalogue's own id is used, not the caller's spelling. The reference points
  // into descriptor, which has to stay alive and unmoved until the end of the method.
  const std::string& id = descriptor->id;
  if (!descriptor->available) {
    return MarkedError(ErrProviderUnavailable(), "DNS 服务商适配器尚未开放：" + descriptor->name);
  }
  auto validated = ValidateCredentials(id, credentials);
  if (!validated.ok()) return validated.status();
  const Credentials& c = *validated;
  // The client is chosen by id, so "dnspod" and "tencentcloud" may go through different HTTP
  // clients although they share one implementation.
  const ClientDeps deps{http_for_(id), env_};

  if (id == "cloudflare") {
    CloudflareConfig config{.api_token = Get(c, "api_token"), .zone_token = Get(c, "zone_token"),
                            .base_url = endpoints_.cloudflare};
    return Built(NewCloudflareProvider(std::move(config), deps), "创建 Cloudflare DNS Provider 失败：");
  }
  if (id == "aliyun") {
    AliyunConfig config{.access_key_id = Get(c, "access_key_id"), .access_key_secret = Get(c, "access_key_secret"),
                        .security_token = Get(c, "security_token"), .base_url = endpoints_.aliyun};
    return Built(NewAliyunProvider(std::move(config), deps), "创建阿里云 DNS Provider 失败：");
  }
  if (id == "dnspod" || id == "tencentcloud") {
    // The optional "region" of tencentcloud is kept with the credentials; DNSPod's API has no regions.
    DNSPodConfig config{.secret_id = Get(c, "secret_id"), .secret_key = Get(c, "secret_key"),
                        .session_token = Get(c, "session_token"), .base_url = endpoints_.dnspod};
    return Built(NewDNSPodProvider(std::move(config), deps), "创建腾讯云 DNSPod Provider 失败：");
  }
  if (id == "huaweicloud") {
    HuaweiCloudConfig config{.access_key_id = Get(c, "access_key_id"),
                             .secret_access_key = Get(c, "secret_access_key"), .region = Get(c, "region"),
                             .base_url = endpoints_.huaweicloud};
    return Built(NewHuaweiCloudProvider(std::move(config), deps), "创建华为云 DNS Provider 失败：");
  }
  if (id == "route53") {
    Route53Config config{.access_key_id = Get(c, "access_key_id"),
                         .secret_access_key = Get(c, "secret_access_key"),
                         .session_token = Get(c, "session_token"),
                         .region = Get(c, "region"),
                         .hosted_zone_id = Get(c, "hosted_zone_id"),
                         .base_url = endpoints_.route53};
    return Built(NewRoute53Provider(std::move(config), deps), "创建 AWS Route 53 DNS Provider 失败：");
  }
  if (id == "googlecloud") return CreateGoogle(c);
  if (id == "cname") return CreateDelegation(c);
  // Reached when the catalogue calls an id available but no branch above builds it. Callers get
  // the same marker as for a closed provider, so a new catalogue entry also needs a branch here.
  return MarkedError(ErrProviderUnavailable(), "DNS 服务商适配器尚未开放：" + descriptor->name);
}

// The service account is parsed as JSON, completed with a project ID where it has none, and only
// then turned into an account, so the config takes its project from one place.
ProviderResult ChallengeProviderFactory::CreateGoogle(const Credentials& c) const {
  static const std::string kPrefix = "创建 Google Cloud DNS Provider 失败：";
  auto document = ParseJSON(Get(c, "service_account_json"));
  // Shape errors are stored in document itself, so that they leave through the same exit, with the
  // same prefix, as syntax errors. A null project_id passes, because it counts as absent below.
  if (document.ok() && !document->is_object()) {
    document = Status::Error("服务账号 JSON 必须是对象", core::ErrorKind::kInvalidArgument);
  } else if (document.ok() && document->contains("project_id") && !(*document)["project_id"].is_string() &&
             !(*document)["project_id"].is_null()) {
    document = Status::Error("project_id 必须是字符串", core::ErrorKind::kInvalidArgument);
  }
  if (!document.ok()) return Status::Wrap(kPrefix + "服务账号 JSON 格式无效：", document.status());
  // The key file's project ID wins. The separate "project" field is read when the ID is missing,
  // null or "": {"project_id":""} with project "demo" gives "demo", while "prod" in the file would
  // stay "prod".
  const json project_id = document->value("project_id", json());
  if (!project_id.is_string() || project_id.get<std::string>().empty()) {
    const std::string project = Get(c, "project");
    if (project.empty()) return Status::Error(kPrefix + "项目 ID 不能为空", core::ErrorKind::kInvalidArgument);
    (*document)["project_id"] = project;
  }
  auto account = ParseServiceAccount(*document);
  if (!account.ok()) return Status::Wrap(kPrefix + "服务账号凭据无效：", account.status());
  GoogleCloudConfig config{.account = *account,
                           .project = account->project_id,
                           .zone_id = Get(c, "zone_id"),
                           .base_url = endpoints_.googlecloud,
                           .token_url = endpoints_.googlecloud_token};
  return Built(NewGoogleCloudProvider(std::move(config), ClientDeps{http_for_("googlecloud"), env_}), kPrefix);
}

// Checks run from the cheapest to the full build of the target. Each failure carries the marker of
// the field at fault, which lets callers tell a bad domain, bad credentials and an unusable target
// apart.
ProviderResult ChallengeProviderFactory::CreateDelegation(const Credentials& c) const {
  // Normalised before it is tested: " Auth.Example.COM. " becomes "auth.example.com". One trailing
  // dot is dropped, and a lone "." ends up empty and is refused.
  std::string domain = core::TrimSpace(Get(c, "delegated_domain"));
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  domain = core::ToLower(domain);
  if (domain.empty() || core::StartsWith(domain, "*.") || !domain::IsValidName(domain)) {
    return MarkedError(ErrInvalidDelegatedDomain(), "CNAME 委派域名无效");
  }
  const std::string target = core::ToLower(core::TrimSpace(Get(c, "delegated_provider")));
  // No chains of delegations, and no target that cannot write records.
  if (target.empty() || target == "cname" || target == "other") {
    return MarkedError(ErrDelegatedProviderUnavailable(), "CNAME 委派目标 Provider 不可用: " + target);
  }
  auto parsed = ParseJSON(Get(c, "delegated_credentials_json"));
  if (!parsed.ok()) return MarkedError(ErrInvalidDelegatedCredentials(), "CNAME 委派凭据无效: " + parsed.status().message());
  if (parsed->is_null()) return MarkedError(ErrInvalidDelegatedCredentials(), "CNAME 委派凭据无效");
  if (!parsed->is_object()) {
    return MarkedError(ErrInvalidDelegatedCredentials(), "CNAME 委派凭据无效: 必须是 JSON 对象");
  }
  Credentials target_credentials;
  for (const auto& [key, value] : parsed->items()) {
    // Numbers and booleans are refused rather than converted, since the credential map holds
    // strings. The message names the field but not its value, which may be secret.
    if (!value.is_string()) {
      return MarkedError(ErrInvalidDelegatedCredentials(), "CNAME 委派凭据无效: 字段 " + key + " 的值必须是字符串");
    }
    target_credentials[key] = value.get<std::string>();
  }
  // The target passes through the same lookup and validation as a directly chosen provider. This
  // recursion goes one level deep, because "cname" was refused above. Just the text of an inner
  // failure is kept, under the marker for an unavailable target.
  auto inner = Create(target, target_credentials);
  if (!inner.ok()) {
    return MarkedError(ErrDelegatedProviderUnavailable(), "CNAME 委派目标 Provider 不可用: " + inner.status().message());
  }
  return NewDelegationProvider(domain, std::move(*inner));
}

}  // namespace kelpo::dnsprovider
