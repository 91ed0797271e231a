/*
 * Adds and removes TXT records through the DNSPod API, turning a full record name into the zone
 * and sub-domain the service expects. AddRecord and RemoveRecord both begin with FindZone, which
 * pages through the account's domains and lets LongestZone choose among them. Requests go through
 * Call, which signs the body, sends it and reduces the reply to its "Response" object or an error
 * status. No zone is cached, so an add and its later removal each repeat the lookup.
 */
#include "backend/internal/dnsprovider/dnspod.h"

#include "backend/internal/core/text.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/steps.h"
#include "backend/internal/dnsprovider/tc3_signer.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;

constexpr char kVersion[] = "2021-03-23";
constexpr int kPageSize = 3000;
// Bounds the zone lookup: 10 pages of 3000 entries reach at most 30000 domains, and later ones are
// not considered.
constexpr int kMaxPages = 10;

// Answers meaning "an empty list" rather than a failure.
bool NoData(const std::string& code) { return core::StartsWith(code, "ResourceNotFound.NoData"); }

class DNSPodProvider : public TXTRecordProvider {
 public:
  // config.timing is read while the base is built, before config is moved from. After that config_
  // is read instead; it is declared ahead of host_ and api_, so it is already filled when they are
  // initialised.
  DNSPodProvider(DNSPodConfig config, ClientDeps deps)
      : TXTRecordProvider(config.timing),
        config_(std::move(config)),
        host_(SplitBaseURL(config_.base_url).host),
        api_({.service = "腾讯云 DNSPod", .secrets = {config_.secret_key, config_.session_token}}, deps) {}

  Status AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    auto created = Call(ctx, steps::kCreate, "CreateRecord",
                        {{"Domain", *zone},
                         {"SubDomain", RelativeName(fqdn, *zone)},
                         {"RecordType", "TXT"},
                         {"RecordLine", "默认"},
                         {"Value", value},
                         {"TTL", config_.ttl}});
    if (!created.ok()) return created.status();
    // A reply without a record id counts as a failure even when it carried no error code.
    if (TextField(*created, "RecordId").empty()) return api_.Fail(steps::kCreate, "响应缺少记录 ID");
    return Status::OK();
  }

  // Deletes by content: TXT records at the same name with another value stay. Finding no match is
  // success, so a cleanup can be repeated.
  Status RemoveRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    const std::string sub = RelativeName(fqdn, *zone);
    auto listed = Call(ctx, steps::kList, "DescribeRecordList",
                       {{"Domain", *zone}, {"Subdomain", sub}, {"RecordType", "TXT"}, {"Limit", kPageSize}});
    if (!listed.ok()) return listed.status();
    for (const json& record : ArrayField(*listed, "RecordList")) {
      // The listed name is lowercased before it is compared with the relative name; the value must
      // match exactly, including case.
      if (core::ToLower(TextField(record, "Name")) != sub || TextField(record, "Value") != value ||
          TextField(record, "RecordId").empty()) {
        continue;
      }
      const std::optional<int64_t> id = IntField(record, "RecordId");
      if (!id) continue;
      // A failed deletion ends the loop. Matches deleted before it stay deleted, and a later call
      // can pick up the rest.
      auto deleted = Call(ctx, steps::kDelete, "DeleteRecord", {{"Domain", *zone}, {"RecordId", *id}});
      if (!deleted.ok()) return deleted.status();
    }
    return Status::OK();
  }

 private:
  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) {
    std::vector<std::string> names;
    for (int page = 0; page < kMaxPages; ++page) {
      auto answer = Call(ctx, steps::kZone, "DescribeDomainList", {{"Offset", page * kPageSize}, {"Limit", kPageSize}});
      if (!answer.ok()) return answer.status();
      const json& domains = ArrayField(*answer, "DomainList");
      for (const json& d : domains) names.push_back(TextField(d, "Name"));
      const int64_t total = IntField(ObjectField(*answer, "DomainCountInfo"), "AllTotal").value_or(0);
      // With AllTotal 4500, page 0 covers 3000 and the loop goes on; page 1 covers 6000 and ends
      // it. A missing total reads as 0 and stops after the first page.
      if (domains.empty() || static_cast<int64_t>(page + 1) * kPageSize >= total) break;
    }
    std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return api_.Fail(steps::kZone, "账户中没有 " + fqdn + " 所在的域名", core::ErrorKind::kNotFound);
    return zone;
  }

  // The "Response" object of a successful call; an empty one for a no-data answer.
  core::Result<json> Call(const core::Context& ctx, const char* step, const std::string& action, const json& body) {
    // Serialised once, because the signature covers these exact bytes and the same string must be
    // sent as the body.
    const std::string payload = body.dump();
    auto response = api_.Send(
        ctx, step,
        [&]() -> core::Result<httpclient::Request> {
          // Taken inside the builder, so a request built again is signed with the current time.
          // The signed timestamp and the X-TC-Timestamp header must be the same number.
          const int64_t timestamp = UnixSeconds(api_.env()->Now());
          const TC3Request signed_request{host_, "dnspod", "application/json; charset=utf-8", payload, timestamp};
          httpclient::Request request = api_.NewRequest("POST", config_.base_url + "/");
          request.headers = {{"Host", host_},
                             {"Content-Type", signed_request.content_type},
                             {"X-TC-Action", action},
                             {"X-TC-Version", kVersion},
                             {"X-TC-Timestamp", std::to_string(timestamp)},
                             {"Authorization", TC3Authorization(signed_request, config_.secret_id, config_.secret_key)}};
          if (!config_.session_token.empty()) request.headers.emplace_back("X-TC-Token", config_.session_token);
          request.body = payload;
          return request;
        },
        [](const httpclient::Response& r) { return core::StartsWith(ErrorCode(r), "RequestLimitExceeded"); });
    if (!response.ok()) return response.status();
    auto answer = api_.JSONBody(step, *response);
    // An unreadable body on a non-2xx answer is reported as the HTTP failure, which says more than
    // the JSON error would.
    if (!answer.ok()) return response->status / 100 != 2 ? api_.HTTPFail(step, *response, "") : answer.status();
    const json& inner = ObjectField(*answer, "Response");
    const json& error = ObjectField(inner, "Error");
    const std::string code = TextField(error, "Code");
    // Must come before the general error check: a no-data code is non-empty and would otherwise be
    // returned as a kNotFound failure.
    if (NoData(code)) return json::object();
    if (!code.empty()) return api_.Fail(step, TextField(error, "Message") + "（" + code + "）", KindOf(code));
    if (response->status / 100 != 2) return api_.HTTPFail(step, *response, "");
    return inner;
  }

  // Parsing with exceptions turned off yields a discarded value for a malformed body, so this can
  // run on raw responses before Call has checked them.
  static std::string ErrorCode(const httpclient::Response& response) {
    return TextField(ObjectField(ObjectField(json::parse(response.body, nullptr, false), "Response"), "Error"),
                     "Code");
  }
  static core::ErrorKind KindOf(const std::string& code) {
    if (core::StartsWith(code, "AuthFailure")) return core::ErrorKind::kInvalidArgument;
    if (core::StartsWith(code, "ResourceNotFound")) return core::ErrorKind::kNotFound;
    return core::ErrorKind::kGeneric;
  }

  DNSPodConfig config_;
  std::string host_;
  APICaller api_;
};

}  // namespace

// The base URL is normalised before construction because the constructor derives the signed host
// from it and Call appends "/" to it.
core::Result<std::unique_ptr<TXTRecordProvider>> NewDNSPodProvider(DNSPodConfig config, ClientDeps deps) {
  if (config.secret_id.empty() || config.secret_key.empty()) {
    return Status::Error("SecretId 或 SecretKey 为空", core::ErrorKind::kInvalidArgument);
  }
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  return std::unique_ptr<TXTRecordProvider>(new DNSPodProvider(std::move(config), deps));
}

}  // namespace kelpo::dnsprovider
