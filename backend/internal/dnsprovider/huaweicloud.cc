/*
 * Supplies the Huawei-specific steps behind RecordSetProvider: finding the zone, reading the TXT
 * record set and writing its new values. What the read finds, whether the set exists and its ID,
 * decides the method and path of the write. Each step goes through one call helper that signs,
 * sends and turns any answer outside 2xx into an error. The factory function checks the
 * credentials and region and completes the endpoint before a provider is built.
 */
#include "backend/internal/dnsprovider/huaweicloud.h"

#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/huawei_signer.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/record_set_provider.h"
#include "backend/internal/dnsprovider/steps.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;

constexpr int kPageSize = 500;
// Bounds the zone listing at 20 pages of 500, so zones past the first 10000 are not considered.
constexpr int kMaxPages = 20;

class HuaweiCloudProvider : public RecordSetProvider {
 public:
  // The base class is initialised first, so config.timing is read before config is moved from.
  HuaweiCloudProvider(HuaweiCloudConfig config, ClientDeps deps)
      : RecordSetProvider(config.timing),
        config_(std::move(config)),
        url_(SplitBaseURL(config_.base_url)),
        api_({.service = "华为云 DNS", .secrets = {config_.secret_access_key}}, deps) {}

 private:
  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) override {
    std::vector<std::pair<std::string, std::string>> zones;  // name, id
    for (int page = 0; page < kMaxPages; ++page) {
      auto answer = Call(ctx, steps::kZone, "GET", "/v2/zones",
                         {{"type", "public"}, {"limit", std::to_string(kPageSize)},
                          {"offset", std::to_string(page * kPageSize)}},
                         "");
      if (!answer.ok()) return answer.status();
      const json& listed = ArrayField(*answer, "zones");
      for (const json& z : listed) zones.emplace_back(CanonicalDNSName(TextField(z, "name")), TextField(z, "id"));
      // Without a usable total the count is 0, which ends the listing after this page.
      const int64_t total = IntField(ObjectField(*answer, "metadata"), "total_count").value_or(0);
      // With 1200 zones the pages reach 500, 1000 and 1500, so the third is the last. An empty
      // page also stops the loop, whatever total was reported.
      if (listed.empty() || static_cast<int64_t>(page + 1) * kPageSize >= total) break;
    }
    std::vector<std::string> names;
    for (const auto& z : zones) names.push_back(z.first);
    const std::string zone = LongestZone(fqdn, names);
    for (const auto& [name, id] : zones) {
      // An entry without an ID is passed over, since the ID becomes a segment of the record set
      // path.
      if (!zone.empty() && name == zone && !id.empty()) return id;
    }
    return api_.Fail(steps::kZone, "账户中没有 " + fqdn + " 所在的公网域名", core::ErrorKind::kNotFound);
  }

  core::Result<RecordSet> ReadSet(const core::Context& ctx, const std::string& zone_id,
                                  const std::string& fqdn) override {
    // The service is asked for the name with its trailing dot, while fqdn carries none; answers
    // are brought to the undotted form before they are compared.
    auto answer = Call(ctx, steps::kList, "GET", SetsPath(zone_id),
                       {{"type", "TXT"}, {"name", fqdn + "."}, {"limit", std::to_string(kPageSize)}}, "");
    if (!answer.ok()) return answer.status();
    RecordSet set;
    for (const json& s : ArrayField(*answer, "recordsets")) {
      // The name filter is fuzzy: only the exact name is this record set.
      if (CanonicalDNSName(TextField(s, "name")) != fqdn || TextField(s, "type") != "TXT") continue;
      // Stays false when no entry matches, which is a valid result rather than an error and makes
      // WriteSet create the set.
      set.exists = true;
      set.id = TextField(s, "id");
      set.ttl = IntField(s, "ttl").value_or(config_.ttl);
      for (const json& r : ArrayField(s, "records")) {
        if (r.is_string()) set.values.push_back(r.get<std::string>());
      }
      break;
    }
    return set;
  }

  core::Result<std::string> WriteSet(const core::Context& ctx, const char* step, const std::string& zone_id,
                                     const std::string& fqdn, const RecordSet& current,
                                     const std::vector<std::string>& values) override {
    // `values` is the whole new content of the set, not a difference: a value left out here is
    // gone after a PUT.
    const json body{{"name", fqdn + "."}, {"type", "TXT"}, {"ttl", config_.ttl}, {"records", values}};
    const std::string path = SetsPath(zone_id) + (current.exists ? "/" + PercentEncode(current.id) : "");
    // Taking v1 out of an existing set {v1, v2} is a PUT of [v2]; taking out v2 next leaves no
    // values and becomes a DELETE, which is sent without a body.
    const char* method = !current.exists ? "POST" : values.empty() ? "DELETE" : "PUT";
    auto written = Call(ctx, step, method, path, {}, values.empty() ? "" : body.dump());
    if (!written.ok()) return written.status();
    return std::string();  // the service applies changes at once
  }

  static std::string SetsPath(const std::string& zone_id) { return "/v2/zones/" + PercentEncode(zone_id) + "/recordsets"; }

  core::Result<json> Call(const core::Context& ctx, const char* step, const std::string& method,
                          const std::string& path, const Params& query, const std::string& body) {
    // The request is built and signed inside the callback, so each time it runs the signature gets
    // the current time in X-Sdk-Date.
    auto response = api_.Send(ctx, step, [&]() -> core::Result<httpclient::Request> {
      return api_.Signed(url_.origin, {method, url_.host, url_.path + path, query, {}, body}, "application/json",
                         [&](const SignableRequest& r) {
                           return SignHuawei(r, config_.access_key_id, config_.secret_access_key, api_.env()->Now());
                         });
    });
    if (!response.ok()) return response.status();
    // A success with no body has nothing to parse and counts as an empty object.
    if (response->status / 100 == 2 && response->body.empty()) return json::object();
    // Parsed before the status is judged, because a failed answer carries its reason in the JSON.
    // If that does not parse, the error is reported without a detail.
    auto answer = api_.JSONBody(step, *response);
    if (response->status / 100 != 2) {
      if (!answer.ok()) return api_.HTTPFail(step, *response, "");
      // DNS errors say {"code","message"}, the API gateway's {"error_code","error_msg"}.
      std::string message = TextField(*answer, "message");
      std::string code = TextField(*answer, "code");
      if (message.empty()) message = TextField(*answer, "error_msg");
      if (code.empty()) code = TextField(*answer, "error_code");
      // Message "denied" with code "X1" gives "denied（X1）"; without a code the message stands
      // alone.
      return api_.HTTPFail(step, *response, code.empty() ? message : message + "（" + code + "）");
    }
    return answer;
  }

  // Must stay declared before url_, which is initialised from config_.base_url; members are
  // initialised in declaration order.
  HuaweiCloudConfig config_;
  URLParts url_;
  APICaller api_;
};

}  // namespace

core::Result<std::unique_ptr<TXTRecordProvider>> NewHuaweiCloudProvider(HuaweiCloudConfig config, ClientDeps deps) {
  if (config.access_key_id.empty() || config.secret_access_key.empty()) {
    return Status::Error("Access Key 为空", core::ErrorKind::kInvalidArgument);
  }
  // The region becomes part of the endpoint's host name.
  if (!ValidRegion(config.region)) {
    return Status::Error("区域格式无效：" + config.region, core::ErrorKind::kInvalidArgument);
  }
  if (const size_t at = config.base_url.find("{region}"); at != std::string::npos) {
    config.base_url.replace(at, 8, config.region);
  }
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  return std::unique_ptr<TXTRecordProvider>(new HuaweiCloudProvider(std::move(config), deps));
}

}  // namespace kelpo::dnsprovider
