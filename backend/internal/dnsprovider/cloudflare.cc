#include "backend/internal/dnsprovider/cloudflare.h"

#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/steps.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;


class CloudflareProvider : public TXTRecordProvider {
 public:
  CloudflareProvider(CloudflareConfig config, ClientDeps deps)
      : TXTRecordProvider(config.timing),
        config_(std::move(config)),
        api_({.service = "Cloudflare", .secrets = {config_.api_token, config_.zone_token}}, deps) {}

  Status AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    const json record{{"type", "TXT"}, {"name", fqdn}, {"content", value}, {"ttl", config_.ttl}};
    auto answer = Call(ctx, steps::kCreate, "POST", "/zones/" + PercentEncode(*zone) + "/dns_records",
                       config_.api_token, record.dump());
    if (!answer.ok()) return answer.status();
    if (TextField(ObjectField(*answer, "result"), "id").empty()) {
      return api_.Fail(steps::kCreate, "响应缺少记录 ID");
    }
    return Status::OK();
  }

  Status RemoveRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    const std::string records = "/zones/" + PercentEncode(*zone) + "/dns_records";
    auto listed = Call(ctx, steps::kList, "GET",
                       records + "?" + CanonicalQuery({{"type", "TXT"}, {"name", fqdn}, {"per_page", "100"}}),
                       config_.api_token, "");
    if (!listed.ok()) return listed.status();
    for (const json& record : ArrayField(*listed, "result")) {
      // The API may hand TXT content back quoted.
      if (UnquoteTXT(TextField(record, "content")) != value || CanonicalDNSName(TextField(record, "name")) != fqdn ||
          TextField(record, "id").empty()) {
        continue;
      }
      auto deleted = Call(ctx, steps::kDelete, "DELETE", records + "/" + PercentEncode(TextField(record, "id")),
                          config_.api_token, "");
      if (!deleted.ok()) return deleted.status();
    }
    return Status::OK();
  }

 private:
  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) {
    for (const std::string& candidate : ZoneCandidates(fqdn)) {
      auto answer = Call(ctx, steps::kZone, "GET", "/zones?" + CanonicalQuery({{"name", candidate}}),
                         config_.zone_token, "");
      if (!answer.ok()) return answer.status();
      for (const json& zone : ArrayField(*answer, "result")) {
        if (CanonicalDNSName(TextField(zone, "name")) == candidate && !TextField(zone, "id").empty()) {
          return TextField(zone, "id");
        }
      }
    }
    return api_.Fail(steps::kZone, "账户中没有 " + fqdn + " 所在的 DNS 区域", core::ErrorKind::kNotFound);
  }

  // One API call; any answer but a successful envelope is a failure of `step`.
  core::Result<json> Call(const core::Context& ctx, const char* step, const std::string& method,
                          const std::string& path, const std::string& token, const std::string& body) {
    auto response = api_.Send(ctx, step, [&]() -> core::Result<httpclient::Request> {
      return api_.BearerJSON(method, config_.base_url + path, token, body);
    });
    if (!response.ok()) return response.status();
    auto answer = api_.JSONBody(step, *response);
    if (!answer.ok()) {
      if (response->status / 100 != 2) return api_.HTTPFail(step, *response, "");
      return answer.status();
    }
    if (response->status / 100 != 2 || !BoolField(*answer, "success")) {
      return api_.HTTPFail(step, *response, ErrorText(*answer));
    }
    return answer;
  }

  static std::string ErrorText(const json& answer) {
    std::string text;
    for (const json& e : ArrayField(answer, "errors")) {
      if (!text.empty()) text += "；";
      text += TextField(e, "message");
      if (const std::string code = TextField(e, "code"); !code.empty()) text += "（代码 " + code + "）";
    }
    return text;
  }

  CloudflareConfig config_;
  APICaller api_;
};

}  // namespace

core::Result<std::unique_ptr<TXTRecordProvider>> NewCloudflareProvider(CloudflareConfig config, ClientDeps deps) {
  if (config.api_token.empty()) return Status::Error("API Token 为空", core::ErrorKind::kInvalidArgument);
  if (config.zone_token.empty()) config.zone_token = config.api_token;
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  return std::unique_ptr<TXTRecordProvider>(new CloudflareProvider(std::move(config), deps));
}

}  // namespace kelpo::dnsprovider
