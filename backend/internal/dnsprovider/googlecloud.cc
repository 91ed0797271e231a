/*
 * Manages TXT record sets in Google Cloud DNS for the RecordSetProvider base class. It supplies
 * the steps for finding a zone, reading the current set, writing a change and waiting until that
 * change is done. These requests go through Call, which first gets an access token from Token and
 * then turns error answers into statuses. The token is cached in the object under a mutex and
 * renewed shortly before it expires.
 */
#include "backend/internal/dnsprovider/googlecloud.h"

#include <mutex>

#include "backend/internal/core/timefmt.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/record_set_provider.h"
#include "backend/internal/dnsprovider/steps.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;
using nlohmann::json;

// A token is renewed this long before the expiry it was issued with.
constexpr core::Duration kTokenMargin = std::chrono::minutes(1);

// The API uses absolute names, while the rest of the class works without the final dot:
// "_acme-challenge.example.com" is sent as "_acme-challenge.example.com.".
json SetJSON(const std::string& fqdn, int64_t ttl, const std::vector<std::string>& rrdatas) {
  return json{{"name", fqdn + "."}, {"type", "TXT"}, {"ttl", ttl}, {"rrdatas", rrdatas}};
}

class GoogleCloudProvider : public RecordSetProvider {
 public:
  // project_path_ is built from config_, so config_ must stay declared before it.
  GoogleCloudProvider(GoogleCloudConfig config, ClientDeps deps)
      : RecordSetProvider(config.timing),
        config_(std::move(config)),
        project_path_("/projects/" + PercentEncode(config_.project)),
        api_({.service = "Google Cloud DNS", .secrets = {}}, deps) {}

 private:
  std::string ZonePath(const std::string& zone) const { return project_path_ + "/managedZones/" + PercentEncode(zone); }

  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) override {
    // A configured zone is used as given, without a request, so a wrong one shows up in a later
    // call.
    if (!config_.zone_id.empty()) return config_.zone_id;
    // The first candidate with a matching zone wins, so the order ZoneCandidates returns decides
    // between nested zones.
    for (const std::string& candidate : ZoneCandidates(fqdn)) {
      auto answer = Call(ctx, steps::kHostedZone, "GET",
                         project_path_ + "/managedZones?" + CanonicalQuery({{"dnsName", candidate + "."}}), "");
      if (!answer.ok()) return answer.status();
      for (const json& zone : ArrayField(*answer, "managedZones")) {
        // Private zones are skipped because public resolvers cannot see their records. A zone with
        // no visibility field is accepted.
        if (CanonicalDNSName(TextField(zone, "dnsName")) == candidate && TextField(zone, "visibility") != "private" &&
            !TextField(zone, "name").empty()) {
          return TextField(zone, "name");
        }
      }
    }
    return api_.Fail(steps::kHostedZone, "项目中没有 " + fqdn + " 所在的公共托管区域", core::ErrorKind::kNotFound);
  }

  // Returns the set as the server holds it. The values and TTL are kept unchanged because WriteSet
  // sends them back to name the set being deleted; when nothing matches, exists keeps its default.
  core::Result<RecordSet> ReadSet(const core::Context& ctx, const std::string& zone, const std::string& fqdn) override {
    auto answer = Call(ctx, steps::kList, "GET",
                       ZonePath(zone) + "/rrsets?" + CanonicalQuery({{"name", fqdn + "."}, {"type", "TXT"}}), "");
    if (!answer.ok()) return answer.status();
    RecordSet set;
    for (const json& s : ArrayField(*answer, "rrsets")) {
      if (CanonicalDNSName(TextField(s, "name")) != fqdn || TextField(s, "type") != "TXT") continue;
      set.exists = true;
      set.ttl = IntField(s, "ttl").value_or(0);
      for (const json& r : ArrayField(s, "rrdatas")) {
        if (r.is_string()) set.values.push_back(r.get<std::string>());
      }
      break;
    }
    return set;
  }

  // One change: the old set deleted with its exact data (so a change made
  // meanwhile makes it fail instead of being overwritten), the new one added.
  core::Result<std::string> WriteSet(const core::Context& ctx, const char* step, const std::string& zone,
                                     const std::string& fqdn, const RecordSet& current,
                                     const std::vector<std::string>& values) override {
    // An existing set with new values gives a deletion and an addition in one change; without new
    // values it is just deleted, and without an existing set it is just added.
    json change = json::object();
    if (current.exists) change["deletions"] = json::array({SetJSON(fqdn, current.ttl, current.values)});
    if (!values.empty()) {
      // An existing set keeps its TTL, so adding a value does not alter how long the other values
      // are cached; config_.ttl applies to new sets.
      change["additions"] = json::array({SetJSON(fqdn, current.exists ? current.ttl : config_.ttl, values)});
    }
    auto answer = Call(ctx, step, "POST", ZonePath(zone) + "/changes", change.dump());
    if (!answer.ok()) return answer.status();
    // An empty string stands for a change with no id to wait for: it is already done, or it
    // shrinks the set. Going from two values to one returns at once, while going from one to two
    // returns the id if the change is still pending.
    if (TextField(*answer, "status") == "done" || values.size() < current.values.size()) return std::string();
    const std::string id = TextField(*answer, "id");
    if (id.empty()) return api_.Fail(step, "响应缺少变更 ID");
    return id;
  }

  Status WaitForChange(const core::Context& ctx, const std::string& zone, const std::string& change_id) override {
    return PollUntil(
        ctx, api_.env(), config_.change_timeout, config_.change_interval,
        [&]() -> core::Result<bool> {
          // A failed status request is handed to PollUntil as an error, distinct from the false
          // that means the change is still pending.
          auto answer = Call(ctx, steps::kWait, "GET", ZonePath(zone) + "/changes/" + PercentEncode(change_id), "");
          if (!answer.ok()) return answer.status();
          return TextField(*answer, "status") == "done";
        },
        "Google Cloud DNS " + std::string(steps::kWait) + "失败：变更 " + change_id + " 在 " +
            core::FormatDuration(config_.change_timeout) + " 内未完成");
  }

  // The lock is held during the request, so concurrent callers wait and then reuse the new token
  // instead of fetching their own. This uses api_.Send directly: going through Call would come
  // back here and lock the same non-recursive mutex again.
  core::Result<std::string> Token(const core::Context& ctx) {
    std::lock_guard<std::mutex> lock(token_mu_);
    if (!token_.empty() && api_.env()->Now() < token_expiry_) return token_;
    auto response = api_.Send(ctx, steps::kToken, [&]() -> core::Result<httpclient::Request> {
      // Built inside the callback so that its issue time is current whenever a request is built.
      // The audience is the token URL the request is sent to.
      auto assertion = ServiceAccountAssertion(config_.account, kCloudDNSScope, config_.token_url, api_.env()->Now());
      if (!assertion.ok()) return assertion.status();
      httpclient::Request request = api_.NewRequest("POST", config_.token_url);
      request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
      request.body = "grant_type=" + PercentEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                     "&assertion=" + PercentEncode(*assertion);
      return request;
    });
    if (!response.ok()) return response.status();
    auto answer = api_.JSONBody(steps::kToken, *response);
    if (response->status / 100 != 2) {
      // The status is judged before the body, so an error page that is not JSON is still reported
      // as an HTTP failure.
      if (!answer.ok()) return api_.HTTPFail(steps::kToken, *response, "");
      return api_.HTTPFail(steps::kToken, *response,
                           TextField(*answer, "error_description") + "（" + TextField(*answer, "error") + "）");
    }
    if (!answer.ok()) return answer.status();
    const std::string token = TextField(*answer, "access_token");
    if (token.empty()) return api_.Fail(steps::kToken, "响应缺少 access_token");
    token_ = token;
    // With expires_in 3600 the token is reused for 3540 seconds. If the field is missing, the
    // expiry lies in the past: this caller still gets the token, but the next one requests
    // another.
    token_expiry_ = api_.env()->Now() + std::chrono::seconds(IntField(*answer, "expires_in").value_or(0)) - kTokenMargin;
    return token_;
  }

  core::Result<json> Call(const core::Context& ctx, const char* step, const std::string& method,
                          const std::string& path, const std::string& body) {
    // Fetched before the request is built, so a token failure is returned under its own step and
    // the request itself is not sent.
    auto token = Token(ctx);
    if (!token.ok()) return token.status();
    auto response = api_.Send(ctx, step, [&]() -> core::Result<httpclient::Request> {
      return api_.BearerJSON(method, config_.base_url + path, *token, body);
    });
    if (!response.ok()) return response.status();
    auto answer = api_.JSONBody(step, *response);
    if (response->status / 100 != 2) {
      if (!answer.ok()) return api_.HTTPFail(step, *response, "");
      const json& error = ObjectField(*answer, "error");
      return api_.HTTPFail(step, *response, TextField(error, "message") + "（" + TextField(error, "status") + "）");
    }
    return answer;
  }

  GoogleCloudConfig config_;
  std::string project_path_;
  APICaller api_;
  // Guards token_ and token_expiry_, which change together.
  std::mutex token_mu_;
  std::string token_;
  core::TimePoint token_expiry_{};
};

}  // namespace

// A null key is refused here because signing later uses it without a check. Both URLs are
// normalised: base_url because paths starting with "/" are appended to it, token_url because it
// also becomes the assertion's audience.
core::Result<std::unique_ptr<TXTRecordProvider>> NewGoogleCloudProvider(GoogleCloudConfig config, ClientDeps deps) {
  if (!config.account.key || config.account.client_email.empty()) {
    return Status::Error("服务账号凭据为空", core::ErrorKind::kInvalidArgument);
  }
  if (config.project.empty()) return Status::Error("项目 ID 为空", core::ErrorKind::kInvalidArgument);
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.token_url));
  return std::unique_ptr<TXTRecordProvider>(new GoogleCloudProvider(std::move(config), deps));
}

}  // namespace kelpo::dnsprovider
