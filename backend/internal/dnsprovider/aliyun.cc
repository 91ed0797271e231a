/*
 * Adds and removes TXT records through signed GET requests to the Alibaba Cloud DNS API. Both
 * operations first call FindZone, which pages through the account's domains and picks the one that
 * holds the name, and then address the record relative to that zone. Requests go through Call,
 * which adds the common parameters, signs them inside the builder that APICaller::Send runs for
 * each attempt, and turns error answers into a Status.
 */
#include "backend/internal/dnsprovider/aliyun.h"

#include <array>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/text.h"
#include "backend/internal/dnsprovider/aliyun_signer.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/steps.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;

// Together with kMaxPages this bounds a zone search to 50 requests, or 5000 domains.
constexpr int kPageSize = 100;
constexpr int kMaxPages = 50;

class AliyunProvider : public TXTRecordProvider {
 public:
  // The base class reads config.timing before config is moved from, and config_ is declared before
  // api_ because api_ copies its secrets out of config_.
  AliyunProvider(AliyunConfig config, ClientDeps deps)
      : TXTRecordProvider(config.timing),
        config_(std::move(config)),
        api_({.service = "阿里云 DNS", .secrets = {config_.access_key_secret, config_.security_token}}, deps) {}

  Status AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    auto added = Call(ctx, steps::kCreate,
                      {{"Action", "AddDomainRecord"},
                       {"DomainName", *zone},
                       {"RR", RelativeName(fqdn, *zone)},
                       {"Type", "TXT"},
                       {"Value", value},
                       {"TTL", std::to_string(config_.ttl)}});
    if (!added.ok()) return added.status();
    // A success status alone is not enough: an answer without a record ID is reported as a failed
    // creation.
    if (TextField(*added, "RecordId").empty()) return api_.Fail(steps::kCreate, "响应缺少记录 ID");
    return Status::OK();
  }

  // Lists the candidates and deletes each exact match, so duplicates with the same value all go,
  // while TXT records under the same name with other values stay. The first failed deletion ends
  // the loop; records deleted before it stay deleted, and a repeated call lists afresh.
  Status RemoveRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.status();
    const std::string rr = RelativeName(fqdn, *zone);
    auto listed = Call(ctx, steps::kList,
                       {{"Action", "DescribeDomainRecords"},
                        {"DomainName", *zone},
                        {"RRKeyWord", rr},
                        {"TypeKeyWord", "TXT"},
                        {"PageSize", "500"}});
    if (!listed.ok()) return listed.status();
    for (const json& record : ArrayField(ObjectField(*listed, "DomainRecords"), "Record")) {
      // The key word search is fuzzy: only the exact name and value are ours.
      if (core::ToLower(TextField(record, "RR")) != rr || TextField(record, "Type") != "TXT" ||
          TextField(record, "Value") != value || TextField(record, "RecordId").empty()) {
        continue;
      }
      auto deleted = Call(ctx, steps::kDelete, {{"Action", "DeleteDomainRecord"}, {"RecordId", TextField(record, "RecordId")}});
      if (!deleted.ok()) return deleted.status();
    }
    // Finding no matching record is also success, so removing a record twice does no harm.
    return Status::OK();
  }

 private:
  // Collects the names from the pages first and chooses afterwards, because a better match may
  // stand on a later page. A name outside the account's domains gives kNotFound.
  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) {
    std::vector<std::string> names;
    for (int page = 1; page <= kMaxPages; ++page) {
      auto answer = Call(ctx, steps::kZone,
                         {{"Action", "DescribeDomains"},
                          {"PageNumber", std::to_string(page)},
                          {"PageSize", std::to_string(kPageSize)}});
      if (!answer.ok()) return answer.status();
      const json& domains = ArrayField(ObjectField(*answer, "Domains"), "Domain");
      for (const json& d : domains) names.push_back(TextField(d, "DomainName"));
      const int64_t total = IntField(*answer, "TotalCount").value_or(0);
      // With a total of 250 the loop stops after page 3, as 3 * 100 >= 250. A missing TotalCount
      // counts as 0 and ends the search after the first page; an empty page ends it too.
      if (domains.empty() || static_cast<int64_t>(page) * kPageSize >= total) break;
    }
    std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return api_.Fail(steps::kZone, "账户中没有 " + fqdn + " 所在的域名", core::ErrorKind::kNotFound);
    return zone;
  }

  core::Result<json> Call(const core::Context& ctx, const char* step, const Params& action) {
    auto response = api_.Send(
        ctx, step,
        [&]() -> core::Result<httpclient::Request> {
          // Drawn inside the builder so that a retry carries a new nonce and timestamp; the
          // service refuses a nonce it has already seen.
          std::array<uint8_t, 16> nonce{};
          KELPO_RETURN_IF_ERROR(api_.env()->RandomBytes(nonce));
          // Each attempt starts from a fresh copy of the action's parameters, otherwise a retry
          // would pile up a second set of common ones.
          Params params = action;
          params.insert(params.end(), {{"Format", "JSON"},
                                       {"Version", "2015-01-09"},
                                       {"AccessKeyId", config_.access_key_id},
                                       {"SignatureMethod", "HMAC-SHA1"},
                                       {"SignatureVersion", "1.0"},
                                       {"SignatureNonce", core::HexLower(nonce)},
                                       {"Timestamp", ISO8601UTC(api_.env()->Now())}});
          if (!config_.security_token.empty()) params.emplace_back("SecurityToken", config_.security_token);
          // Must come after the other parameters, the security token included, since the signature
          // covers the whole list. CanonicalQuery then sorts and encodes them for the URL just as
          // it did for signing.
          params.emplace_back("Signature", AliyunSignature("GET", params, config_.access_key_secret));
          httpclient::Request request = api_.NewRequest("GET", config_.base_url + "/?" + CanonicalQuery(params));
          request.headers = {{"Accept", "application/json"}};
          return request;
        },
        [](const httpclient::Response& r) { return core::StartsWith(ErrorCode(r), "Throttling"); });
    if (!response.ok()) return response.status();
    auto answer = api_.JSONBody(step, *response);
    if (response->status / 100 != 2) {
      // An error answer without usable JSON, for instance from a proxy, is still reported by its
      // HTTP status instead of as a parse failure.
      if (!answer.ok()) return api_.HTTPFail(step, *response, "");
      return api_.HTTPFail(step, *response, TextField(*answer, "Message") + "（" + TextField(*answer, "Code") + "）");
    }
    return answer;
  }

  // Parses with exceptions off, because this runs on any answer that is not a 429, including ones
  // that are not JSON.
  static std::string ErrorCode(const httpclient::Response& response) {
    return TextField(json::parse(response.body, nullptr, false), "Code");
  }

  AliyunConfig config_;
  APICaller api_;
};

}  // namespace

core::Result<std::unique_ptr<TXTRecordProvider>> NewAliyunProvider(AliyunConfig config, ClientDeps deps) {
  if (config.access_key_id.empty() || config.access_key_secret.empty()) {
    return Status::Error("AccessKey 为空", core::ErrorKind::kInvalidArgument);
  }
  // Works on the config in place, so it has to run before the config is moved into the provider.
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  return std::unique_ptr<TXTRecordProvider>(new AliyunProvider(std::move(config), deps));
}

}  // namespace kelpo::dnsprovider
