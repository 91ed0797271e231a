#include "backend/internal/dnsprovider/catalog.h"

#include <algorithm>

#include "backend/internal/core/text.h"

namespace kelpo::dnsprovider {
namespace {

CredentialField Plain(std::string name, std::string label, bool required, std::string placeholder = "") {
  return {std::move(name), std::move(label), false, required, std::move(placeholder)};
}
CredentialField Secret(std::string name, std::string label, bool required, std::string placeholder = "") {
  return {std::move(name), std::move(label), true, required, std::move(placeholder)};
}

std::vector<Descriptor> BuildCatalog() {
  return {
      {"cloudflare", "Cloudflare", true,
       {Secret("api_token", "DNS API Token", true, "需要 Zone:Read 与 DNS:Edit 权限"),
        Secret("zone_token", "Zone API Token", false, "可选；用于拆分 Zone 读取权限")},
       "使用 API Token 创建并清理 DNS-01 测试记录。"},
      {"aliyun", "阿里云 DNS", true,
       {Plain("access_key_id", "AccessKey ID", true), Secret("access_key_secret", "AccessKey Secret", true),
        Secret("security_token", "Security Token", false)},
       "使用 RAM AccessKey 创建和清理 DNS-01 测试记录。"},
      {"dnspod", "DNSPod", true,
       {Plain("secret_id", "SecretId", true), Secret("secret_key", "SecretKey", true),
        Secret("session_token", "Session Token", false)},
       "使用 DNSPod API 凭据创建和清理 DNS-01 测试记录。"},
      {"cname", "CNAME 委派", true,
       {Plain("delegated_domain", "专用验证域", true, "例如 acme-validation.example.net"),
        Plain("delegated_provider", "委派目标 DNS 服务商", true),
        Secret("delegated_credentials_json", "委派凭据 JSON", true, "例如 {\"api_token\":\"...\"}")},
       "使用已配置的 CNAME 将 DNS-01 挑战转发到专用验证域，并由目标 DNS 服务商创建和清理 TXT 记录。"},
      {"huaweicloud", "华为云", true,
       {Plain("access_key_id", "Access Key ID", true), Secret("secret_access_key", "Secret Access Key", true),
        Plain("region", "区域", true, "例如 cn-north-4")},
       "使用 Access Key、Secret Access Key 和区域创建 DNS-01 测试记录。"},
      {"tencentcloud", "腾讯云", true,
       {Plain("secret_id", "SecretId", true), Secret("secret_key", "SecretKey", true),
        Plain("region", "区域", false, "可选"), Secret("session_token", "Session Token", false)},
       "使用腾讯云 DNSPod API 凭据创建和清理 DNS-01 测试记录。"},
      {"route53", "AWS Route 53", true,
       {Plain("access_key_id", "Access Key ID", true), Secret("secret_access_key", "Secret Access Key", true),
        Plain("region", "区域", true, "例如 us-east-1"), Secret("session_token", "Session Token", false),
        Plain("hosted_zone_id", "Hosted Zone ID", false)},
       "使用 AWS 凭据和区域创建和清理 DNS-01 测试记录。"},
      {"googlecloud", "Google Cloud DNS", true,
       {Secret("service_account_json", "服务账号 JSON", true), Plain("project", "项目 ID", true),
        Plain("zone_id", "托管区域 ID", false)},
       "使用 Google Cloud 服务账号创建和清理 DNS-01 测试记录。"},
      {"other", "其他服务商", false,
       {Plain("provider_name", "服务商标识", true), Secret("config_json", "Provider 配置 JSON", true)},
       "扩展占位；需要实现专用 Provider 适配器后才能在线验证。"},
  };
}

}  // namespace

void to_json(nlohmann::json& j, const CredentialField& f) {
  j = nlohmann::json{{"name", f.name}, {"label", f.label}, {"secret", f.secret}, {"required", f.required}};
  if (!f.placeholder.empty()) j["placeholder"] = f.placeholder;
}

void to_json(nlohmann::json& j, const Descriptor& d) {
  j = nlohmann::json{{"id", d.id},
                     {"name", d.name},
                     {"available", d.available},
                     {"credential_fields", d.credential_fields},
                     {"description", d.description}};
}

const std::vector<Descriptor>& Catalog() {
  static const std::vector<Descriptor> catalog = BuildCatalog();
  return catalog;
}

core::Result<Descriptor> GetDescriptor(const std::string& provider_id) {
  const std::string id = core::ToLower(core::TrimSpace(provider_id));
  for (const Descriptor& d : Catalog()) {
    if (d.id == id) return d;
  }
  return core::Status::Error("未知 DNS 服务商：" + id, core::ErrorKind::kInvalidArgument);
}

core::Result<Credentials> ValidateCredentials(const std::string& provider_id, const Credentials& credentials) {
  auto descriptor = GetDescriptor(provider_id);
  if (!descriptor.ok()) return descriptor.status();
  Credentials cleaned;
  for (const CredentialField& field : descriptor->credential_fields) {
    const auto it = credentials.find(field.name);
    const std::string value = it == credentials.end() ? "" : core::TrimSpace(it->second);
    if (value.empty()) {
      if (field.required) return core::Status::Error(field.label + "不能为空", core::ErrorKind::kInvalidArgument);
      continue;
    }
    cleaned[field.name] = value;
  }
  for (const auto& [key, value] : credentials) {
    const bool known = std::any_of(descriptor->credential_fields.begin(), descriptor->credential_fields.end(),
                                   [&name = key](const CredentialField& f) { return f.name == name; });
    if (!known) return core::Status::Error("DNS 凭据字段无效：" + key, core::ErrorKind::kInvalidArgument);
  }
  return cleaned;
}

}  // namespace kelpo::dnsprovider
