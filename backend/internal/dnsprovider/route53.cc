/*
 * Reads and changes TXT record sets through Route 53's XML API. The base class drives the order:
 * find the hosted zone, read the set, write a change batch, and after an add wait until the change
 * is in sync. Each of these requests goes through Call, which signs it, sends it and turns the
 * answer into an XML tree or an error. NewRoute53Provider checks the configuration and settles
 * endpoint and signing region before an object exists.
 */
#include "backend/internal/dnsprovider/route53.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/dnsprovider/aws_sigv4.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/record_set_provider.h"
#include "backend/internal/dnsprovider/steps.h"
#include "backend/internal/dnsprovider/xml.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;

constexpr char kAPI[] = "/2013-04-01";
constexpr char kNamespace[] = "https://route53.amazonaws.com/doc/2013-04-01/";

// "/hostedzone/Z123" and "Z123" name the same zone.
std::string BareID(std::string id) {
  // Change IDs are shortened the same way: "/change/C123" becomes "C123", ready to be put behind
  // "/change/" when polling. An ID without a slash is returned as it is.
  const size_t slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

// Values must arrive already quoted; here they are escaped for XML and nothing more. For a DELETE
// the TTL and values have to be those the service holds, or Route 53 rejects the batch.
std::string ChangeXml(const char* action, const std::string& fqdn, int64_t ttl, const std::vector<std::string>& values) {
  std::string xml = std::string("<Change><Action>") + action + "</Action><ResourceRecordSet><Name>" +
                    XmlEscape(fqdn + ".") + "</Name><Type>TXT</Type><TTL>" + std::to_string(ttl) +
                    "</TTL><ResourceRecords>";
  for (const std::string& v : values) xml += "<ResourceRecord><Value>" + XmlEscape(v) + "</Value></ResourceRecord>";
  return xml + "</ResourceRecords></ResourceRecordSet></Change>";
}

// Adds the Route 53 calls to the shared read-modify-write. Apart from the base's lock it keeps
// nothing that changes between calls in its own fields but the API caller, so zone and set are
// looked up anew for each operation.
class Route53Provider : public RecordSetProvider {
 public:
  // The base reads config.timing before config is moved from, and url_ and api_ read the moved-to
  // config_. The field order below therefore matters: config_ has to be declared ahead of both.
  Route53Provider(Route53Config config, std::string signing_region, ClientDeps deps)
      : RecordSetProvider(config.timing),
        config_(std::move(config)),
        signing_region_(std::move(signing_region)),
        url_(SplitBaseURL(config_.base_url)),
        api_({.service = "AWS Route 53", .secrets = {config_.secret_access_key, config_.session_token}}, deps) {}

 private:
  core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) override {
    // A configured zone skips the search and is not checked against fqdn here.
    if (!config_.hosted_zone_id.empty()) return BareID(config_.hosted_zone_id);
    // The most specific name is tried first, so with zones "example.com" and "dev.example.com" a
    // record under "dev.example.com" lands in the latter. Each candidate costs one request, and a
    // failed request ends the search instead of falling through to a parent zone.
    for (const std::string& candidate : ZoneCandidates(fqdn)) {
      auto answer = Call(ctx, steps::kHostedZone, "GET", std::string(kAPI) + "/hostedzonesbyname",
                         {{"dnsname", candidate}, {"maxitems", "10"}}, "");
      if (!answer.ok()) return answer.status();
      // The listing starts at the name and goes on; private zones of the same name are not ours to write.
      for (const XmlElement* zone : answer->Find("HostedZone")) {
        const XmlElement* config = zone->Child("Config");
        const bool private_zone = config != nullptr && config->ChildText("PrivateZone") == "true";
        if (CanonicalDNSName(zone->ChildText("Name")) == candidate && !private_zone &&
            !zone->ChildText("Id").empty()) {
          return BareID(zone->ChildText("Id"));
        }
      }
    }
    return api_.Fail(steps::kHostedZone, "账户中没有 " + fqdn + " 所在的公有托管区域", core::ErrorKind::kNotFound);
  }

  // A name without a TXT set is no error: the result is OK with exists false, which makes WriteSet
  // create the set from nothing. fqdn must be in canonical form, as it is compared directly with
  // the canonicalised answer.
  core::Result<RecordSet> ReadSet(const core::Context& ctx, const std::string& zone, const std::string& fqdn) override {
    auto answer = Call(ctx, steps::kList, "GET", std::string(kAPI) + "/hostedzone/" + PercentEncode(zone) + "/rrset",
                       {{"name", fqdn + "."}, {"type", "TXT"}, {"maxitems", "1"}}, "");
    if (!answer.ok()) return answer.status();
    RecordSet set;
    // The listing starts at the name; the first set may belong to a later name.
    for (const XmlElement* s : answer->Find("ResourceRecordSet")) {
      if (CanonicalDNSName(s->ChildText("Name")) != fqdn || s->ChildText("Type") != "TXT") continue;
      set.exists = true;
      // Kept because the later DELETE has to repeat it and the recreated set takes it over.
      set.ttl = std::atoll(s->ChildText("TTL").c_str());
      for (const XmlElement* v : s->Find("Value")) set.values.push_back(v->text);
      break;
    }
    return set;
  }

  // One transaction: the old set deleted with its exact values (so a change
  // made meanwhile makes it fail instead of being overwritten), the new one created.
  core::Result<std::string> WriteSet(const core::Context& ctx, const char* step, const std::string& zone,
                                     const std::string& fqdn, const RecordSet& current,
                                     const std::vector<std::string>& values) override {
    // Adding "b" to a set holding "a" sends DELETE with "a", then CREATE with "a" and "b". A first
    // value sends just the CREATE, and removing the last one just the DELETE. The base class never
    // calls this with both sides empty, so the batch holds at least one change.
    std::string changes;
    if (current.exists) changes += ChangeXml("DELETE", fqdn, current.ttl, current.values);
    // An existing set keeps its own TTL; the configured one applies to new sets.
    if (!values.empty()) changes += ChangeXml("CREATE", fqdn, current.exists ? current.ttl : config_.ttl, values);
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
                             "<ChangeResourceRecordSetsRequest xmlns=\"" + kNamespace + "\"><ChangeBatch><Changes>" +
                             changes + "</Changes></ChangeBatch></ChangeResourceRecordSetsRequest>";
    auto answer =
        Call(ctx, step, "POST", std::string(kAPI) + "/hostedzone/" + PercentEncode(zone) + "/rrset/", {}, body);
    if (!answer.ok()) return answer.status();
    const XmlElement* info = answer->Child("ChangeInfo");
    // Required for removals too, although their ID is not handed back.
    if (info == nullptr || info->ChildText("Id").empty()) return api_.Fail(step, "响应缺少变更 ID");
    // Only a new record needs to be in sync before the CA looks.
    return values.size() > current.values.size() ? BareID(info->ChildText("Id")) : std::string();
  }

  // Polls the change until it reads INSYNC, at the configured interval and within the configured
  // timeout. An answer without ChangeInfo, or with another status, counts as not yet done, while a
  // failed request is passed on as an error.
  Status WaitForChange(const core::Context& ctx, const std::string&, const std::string& change_id) override {
    return PollUntil(
        ctx, api_.env(), config_.change_timeout, config_.change_interval,
        [&]() -> core::Result<bool> {
          auto answer = Call(ctx, steps::kWait, "GET", std::string(kAPI) + "/change/" + PercentEncode(change_id), {}, "");
          if (!answer.ok()) return answer.status();
          const XmlElement* info = answer->Child("ChangeInfo");
          return info != nullptr && info->ChildText("Status") == "INSYNC";
        },
        "AWS Route 53 " + std::string(steps::kWait) + "失败：变更 " + change_id + " 在 " +
            core::FormatDuration(config_.change_timeout) + " 内未同步（INSYNC）");
  }

  // Gives callers a parsed document for 2xx answers alone; other statuses, and bodies that are not
  // XML, become errors naming the step. Callers add kAPI to the path themselves, and a path in the
  // base URL is put in front of it.
  core::Result<XmlElement> Call(const core::Context& ctx, const char* step, const std::string& method,
                                const std::string& path, const Params& query, const std::string& body) {
    auto response = api_.Send(
        ctx, step,
        [&]() -> core::Result<httpclient::Request> {
          // Signing happens inside the callback, so each run of it stamps the request with the
          // current time. That matters because AWS rejects signatures that are too old.
          const AWSCredentials credentials{config_.access_key_id, config_.secret_access_key, config_.session_token};
          return api_.Signed(url_.origin, {method, url_.host, url_.path + path, query, {}, body}, "application/xml",
                             [&](const SignableRequest& r) {
                               return SignV4(r, credentials, signing_region_, "route53", api_.env()->Now());
                             });
        },
        [](const httpclient::Response& r) {
          // Route 53 reports these two conditions with status 400, like a malformed request, so
          // the code in the body has to tell them apart. Both can pass by themselves; other 400
          // answers yield false.
          if (r.status != 400) return false;
          const std::string code = ErrorCode(r);
          return code == "Throttling" || code == "PriorRequestNotComplete";
        });
    if (!response.ok()) return response.status();
    auto doc = ParseXml(response->body);
    // Integer division groups the statuses: 204 gives 2 and passes, 403 gives 4 and fails. The
    // body is parsed beforehand because an error answer may explain itself in XML; if it does not
    // parse, the failure is reported without that text.
    if (response->status / 100 != 2) {
      if (!doc.ok()) return api_.HTTPFail(step, *response, "");
      return api_.HTTPFail(step, *response, ErrorText(*doc));
    }
    if (!doc.ok()) return api_.Fail(step, "响应不是有效的 XML", core::ErrorKind::kUnavailable);
    return doc;
  }

  static std::string ErrorCode(const httpclient::Response& response) {
    auto doc = ParseXml(response.body);
    // An unreadable body gives "", which matches neither code in the test above.
    if (!doc.ok()) return "";
    const auto codes = doc->Find("Code");
    return codes.empty() ? "" : codes.front()->text;
  }

  // <ErrorResponse><Error><Code/><Message/></Error> or <InvalidChangeBatch><Messages><Message/>…
  static std::string ErrorText(const XmlElement& doc) {
    // Joins all messages and puts the first code at the end: messages "a" and "b" with code
    // "InvalidInput" give "a；b（InvalidInput）". With neither present the result is empty.
    std::string text;
    for (const XmlElement* m : doc.Find("Message")) {
      if (!text.empty()) text += "；";
      text += m->text;
    }
    const auto codes = doc.Find("Code");
    if (!codes.empty()) text += "（" + codes.front()->text + "）";
    return text;
  }

  Route53Config config_;
  std::string signing_region_;
  URLParts url_;
  APICaller api_;
};

}  // namespace

// Route 53 is a global service, so the region picks a partition, not a regional host:
// "ap-southeast-1" is signed for "us-east-1", and "cn-north-1" for "cn-northwest-1".
Route53Partition Route53PartitionOf(const std::string& region) {
  if (core::StartsWith(region, "cn-")) return {"https://route53.amazonaws.com.cn", "cn-northwest-1"};
  if (core::StartsWith(region, "us-gov-")) return {"https://route53.us-gov.amazonaws.com", "us-gov-west-1"};
  return {"https://route53.amazonaws.com", "us-east-1"};
}

core::Result<std::unique_ptr<TXTRecordProvider>> NewRoute53Provider(Route53Config config, ClientDeps deps) {
  if (config.access_key_id.empty() || config.secret_access_key.empty()) {
    return Status::Error("Access Key 为空", core::ErrorKind::kInvalidArgument);
  }
  if (!ValidRegion(config.region)) {
    return Status::Error("区域格式无效：" + config.region, core::ErrorKind::kInvalidArgument);
  }
  const Route53Partition partition = Route53PartitionOf(config.region);
  // An explicit base URL replaces the endpoint alone; the signing region still follows from
  // config.region.
  if (config.base_url.empty()) config.base_url = partition.endpoint;
  // Runs after the default is filled in, so either address is checked and loses its trailing
  // slashes before the constructor splits it.
  KELPO_RETURN_IF_ERROR(UseBaseURL(&config.base_url));
  return std::unique_ptr<TXTRecordProvider>(new Route53Provider(std::move(config), partition.signing_region, deps));
}

}  // namespace kelpo::dnsprovider
