// The fake APIs of the three services that keep record sets (all values of
// one name and type together): Huawei Cloud DNS, AWS Route 53 and Google
// Cloud DNS.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/digest.h"
#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/text.h"
#include "backend/internal/dnsprovider/aws_sigv4.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/google_jwt.h"
#include "backend/internal/dnsprovider/huawei_signer.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"
#include "backend/internal/dnsprovider/xml.h"

namespace kelpo::dnsprovider::testing {
namespace {

using nlohmann::json;

// Has internal linkage through the unnamed namespace, so it does not clash with the helper of the
// same name next to the single-record fakes.
void JSONAnswer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// FakeZones stores one record per value; this is the grouped view these services work with, where
// all values of a name share one TTL.
struct Set {
  int ttl = 0;
  std::vector<std::string> values;  // unquoted
};

// The record sets of one zone, by name.
std::map<std::string, Set> SetsOf(const FakeZones& zones, const std::string& zone) {
  // The result is a copy: changing it has no effect until the caller writes a name back with
  // SetValues. If records of one name carry different TTLs, the last one read wins. The map keeps
  // the names sorted, and FakeRoute53's listing relies on that.
  std::map<std::string, Set> sets;
  for (const FakeRecord& r : zones.Records()) {
    if (r.zone != zone) continue;
    sets[r.fqdn].ttl = r.ttl;
    sets[r.fqdn].values.push_back(r.value);
  }
  return sets;
}

// Takes copies because it sorts them. Order does not matter but repeats do: {a, b} equals {b, a},
// while {a, a} differs from {a}.
bool SameValues(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The record-set APIs want TXT data quoted; unquoted data is refused.
std::optional<std::vector<std::string>> Unquoted(const std::vector<std::string>& quoted) {
  std::vector<std::string> out;
  for (const std::string& q : quoted) {
    // One unquoted value refuses the whole list. The size test comes first because front() needs a
    // non-empty string, and because a lone quote would otherwise count as both the opening and the
    // closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    out.push_back(UnquoteTXT(q));
  }
  return out;
}

// The way back from Unquoted, used for answers: values are stored bare and quoted only on the
// wire.
std::vector<std::string> Quoted(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) out.push_back(QuoteTXT(v));
  return out;
}

// The zone's own name counts as inside, and the leading dot keeps badexample.com out of
// example.com.
bool InZone(const std::string& fqdn, const std::string& zone) {
  return fqdn == zone || core::EndsWith(fqdn, "." + zone);
}

// "ALG Key=value, Key=value" → the pairs; the credential part keeps its slashes.
std::map<std::string, std::string> AuthorizationFields(const std::string& header) {
  // "ALG Access=k, SignedHeaders=host;x-sdk-date, Signature=ab" gives algorithm, Access,
  // SignedHeaders and Signature. A header without a space gives an empty map, and the signature
  // checks then fail on the missing algorithm.
  std::map<std::string, std::string> fields;
  const size_t space = header.find(' ');
  if (space == std::string::npos) return fields;
  fields["algorithm"] = header.substr(0, space);
  for (const std::string& part : core::Split(header.substr(space + 1), ',')) {
    const std::string item = core::TrimSpace(part);
    // Cutting at the first '=' keeps any later ones as part of the value.
    const size_t eq = item.find('=');
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

// The request as its signer saw it: method, path and query as sent, the listed headers, the body.
CanonicalInput Received(const httplib::Request& req, const std::string& signed_names, std::string canonical_uri) {
  // The path is passed in already encoded because each service has its own rule for it; the rest
  // is built the same way for both signers that use this.
  const size_t q = req.target.find('?');
  CanonicalInput input;
  input.method = req.method;
  input.canonical_uri = std::move(canonical_uri);
  input.canonical_query = q == std::string::npos ? "" : CanonicalQuery(ParseQuery(req.target.substr(q + 1)));
  // The headers follow the order of the client's own SignedHeaders list. One that is listed but
  // was not sent takes part with an empty value.
  for (const std::string& name : core::Split(signed_names, ';')) {
    input.headers.emplace_back(name, req.get_header_value(name));
  }
  // Hashing the body that arrived ties the signature to it: if it differs from what the client
  // signed, the check fails.
  input.payload_hash = core::Hex(core::Sha256(req.body));
  return input;
}

// Without a query, find gives npos and substr returns the whole target.
std::string RawPath(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

// ---- Huawei Cloud DNS ----

class FakeHuaweiCloud : public FakeAPI {
 public:
  ~FakeHuaweiCloud() override { Shutdown(); }
  FakeHuaweiCloud(FakeZones* zones, std::string ak, std::string sk)
      : FakeAPI(zones), ak_(std::move(ak)), sk_(std::move(sk)) {
    Start([this](httplib::Server& s) {
      s.Get("/v2/zones", Guard([this](const auto& req, auto& res) { ListZones(req, res); }));
      s.Get(R"(/v2/zones/([^/]+)/recordsets)", Guard([this](const auto& req, auto& res) { ListSets(req, res); }));
      // POST and PUT carry record values and are marked as writes; DELETE goes to the same handler
      // but is not marked, so kRejectValue does not stop a clean-up.
      s.Post(R"(/v2/zones/([^/]+)/recordsets)", Guard([this](const auto& req, auto& res) { Write(req, res); }, true));
      s.Put(R"(/v2/zones/([^/]+)/recordsets/([^/]+))",
            Guard([this](const auto& req, auto& res) { Write(req, res); }, true));
      s.Delete(R"(/v2/zones/([^/]+)/recordsets/([^/]+))",
               Guard([this](const auto& req, auto& res) { Write(req, res); }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    JSONAnswer(res, 400, {{"code", "DNS.0308"}, {"message", "The record value is invalid."}});
  }

  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    // Not const, because looking up a missing field with [] adds an empty one, and an empty field
    // then fails the comparisons below.
    auto fields = AuthorizationFields(req.get_header_value("Authorization"));
    const std::string names = fields["SignedHeaders"];
    // Besides the signature, this demands that x-sdk-date and host are among the signed headers,
    // so a client that forgets to sign them is refused even if its signature matches. The
    // signature is computed last, once the cheaper comparisons have passed.
    const bool ok = fields["algorithm"] == "SDK-HMAC-SHA256" && fields["Access"] == ak_ &&
                    names.find("x-sdk-date") != std::string::npos && names.find("host") != std::string::npos &&
                    fields["Signature"] == HuaweiSignature(CanonicalRequest(Received(req, names, HuaweiCanonicalURI(RawPath(req)))),
                                                           sk_, req.get_header_value("X-Sdk-Date"));
    if (ok) return true;
    CountRefused();
    JSONAnswer(res, 401, {{"error_msg", "Incorrect IAM authentication information: verify aksk signature fail"},
                          {"error_code", "APIGW.0301"},
                          {"request_id", "hw-1"}});
    return false;
  }
  // Zone ids are "hz" plus the index in the zone list. An unknown id gives an empty name.
  std::string ZoneName(const std::string& id) const {
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      if ("hz" + std::to_string(i) == id) return zones_->zones()[i];
    }
    return "";
  }
  // The record set's id is just "rs-" plus its name, so Write can get the name back from the id
  // without keeping a table. Names leave with a trailing dot and values quoted.
  static json SetJSON(const std::string& fqdn, const Set& set) {
    return {{"id", "rs-" + fqdn}, {"name", fqdn + "."}, {"type", "TXT"}, {"ttl", set.ttl},
            {"records", Quoted(set.values)}, {"status", "ACTIVE"}};
  }

  void ListZones(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    json list = json::array();
    const auto& names = zones_->zones();
    // With three zones, offset 1 and limit 1 give only hz1, while total_count stays 3. A missing
    // limit becomes 1.
    const int offset = std::atoi(req.get_param_value("offset").c_str());
    const int limit = std::max(1, std::atoi(req.get_param_value("limit").c_str()));
    for (int i = offset; i < offset + limit && i < static_cast<int>(names.size()); ++i) {
      list.push_back({{"id", "hz" + std::to_string(i)}, {"name", names[i] + "."}, {"zone_type", "public"}});
    }
    JSONAnswer(res, 200, {{"zones", list}, {"metadata", {{"total_count", names.size()}}}});
  }

  void ListSets(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string zone = ZoneName(req.matches[1]);
    // The asked name is canonicalised so that a trailing dot does not matter. A search for
    // a.example.com also finds b.a.example.com, so the client has to compare names itself.
    const std::string wanted = CanonicalDNSName(req.get_param_value("name"));
    json list = json::array();
    for (const auto& [fqdn, set] : SetsOf(*zones_, zone)) {
      // The name filter matches any name containing it.
      if (fqdn.find(wanted) != std::string::npos) list.push_back(SetJSON(fqdn, set));
    }
    JSONAnswer(res, 200, {{"recordsets", list}, {"metadata", {{"total_count", list.size()}}}});
  }

  // Serves POST, PUT and DELETE. PUT and DELETE first need an existing set; POST and PUT then
  // share the checks of the body. SetValues is called only after every check has passed, so a
  // refused request changes nothing.
  void Write(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string zone = ZoneName(req.matches[1]);
    if (zone.empty()) return JSONAnswer(res, 404, {{"code", "DNS.0101"}, {"message", "The zone does not exist."}});
    auto sets = SetsOf(*zones_, zone);
    if (req.method == "DELETE" || req.method == "PUT") {
      const std::string id = req.matches[2];
      // An id without the "rs-" prefix becomes an empty name, which is not among the sets and so
      // gives the 404.
      const std::string fqdn = core::StartsWith(id, "rs-") ? id.substr(3) : "";
      if (!sets.count(fqdn)) return JSONAnswer(res, 404, {{"code", "DNS.0304"}, {"message", "The record set does not exist."}});
      if (req.method == "DELETE") {
        // Writing an empty list removes the name. The answer can still describe the deleted set
        // because `sets` was copied before.
        zones_->SetValues(zone, fqdn, {}, 0);
        return JSONAnswer(res, 202, SetJSON(fqdn, sets[fqdn]));
      }
    }
    const json body = json::parse(req.body, nullptr, false);
    const std::string fqdn = CanonicalDNSName(TextField(body, "name"));
    std::vector<std::string> records;
    // An entry that is not a string becomes "", which Unquoted refuses, so it ends in the 400
    // below.
    for (const json& r : ArrayField(body, "records")) records.push_back(r.is_string() ? r.get<std::string>() : "");
    const auto values = Unquoted(records);
    if (TextField(body, "type") != "TXT" || !InZone(fqdn, zone) || !values || values->empty()) {
      return JSONAnswer(res, 400, {{"code", "DNS.0303"}, {"message", "Invalid record set."}});
    }
    // A second value for a name cannot be added by another POST: the client has to PUT the whole
    // list, old values included, because PUT replaces the set.
    if (req.method == "POST" && sets.count(fqdn)) {
      return JSONAnswer(res, 400, {{"code", "DNS.0312"}, {"message", "The record set already exists."}});
    }
    const Set set{static_cast<int>(IntField(body, "ttl").value_or(300)), *values};
    zones_->SetValues(zone, fqdn, set.values, set.ttl);
    JSONAnswer(res, 202, SetJSON(fqdn, set));
  }

  std::string ak_, sk_;
};

// ---- AWS Route 53 ----

constexpr char kRoute53NS[] = "https://route53.amazonaws.com/doc/2013-04-01/";

std::string ReversedLabels(const std::string& name) {
  std::vector<std::string> labels = core::Split(name, '.');
  std::reverse(labels.begin(), labels.end());
  std::string out;
  for (const std::string& l : labels) out += l + ".";
  return out;
}

// Works on batches of changes: Change checks a batch against a copy of the zone's sets, writes the
// result back and hands out a change id, and GetChange then reports on that id. Requests and
// answers are XML, so the malformed body and the throttling answer are replaced as well.
class FakeRoute53 : public FakeAPI {
 public:
  ~FakeRoute53() override { Shutdown(); }
  FakeRoute53(FakeZones* zones, std::string ak, std::string sk, std::string token)
      : FakeAPI(zones), ak_(std::move(ak)), sk_(std::move(sk)), token_(std::move(token)) {
    Start([this](httplib::Server& s) {
      s.Get("/2013-04-01/hostedzonesbyname", Guard([this](const auto& req, auto& res) { ListZones(req, res); }));
      s.Get(R"(/2013-04-01/hostedzone/([^/]+)/rrset)", Guard([this](const auto& req, auto& res) { ListSets(req, res); }));
      // Deletions are sent through this route too, so kRejectValue refuses them along with creates
      // and upserts. The slash at the end of the path is optional.
      s.Post(R"(/2013-04-01/hostedzone/([^/]+)/rrset/?)",
             Guard([this](const auto& req, auto& res) { Change(req, res); }, true));
      s.Get(R"(/2013-04-01/change/([^/]+))", Guard([this](const auto& req, auto& res) { GetChange(req, res); }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    InvalidChangeBatch(res, "Invalid Resource Record: FATAL problem: InvalidCharacterString encountered");
  }
  // The tags are left open, so the body fails as XML, where the JSON text of the base class would
  // be the wrong kind of broken.
  std::string MalformedBody() const override { return "<ListHostedZonesByNameResponse><HostedZones>"; }
  void AnswerThrottled(httplib::Response& res, const std::string&) const override {
    XMLAnswer(res, 400, std::string("<ErrorResponse xmlns=\"") + kRoute53NS +
                            "\"><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message>"
                            "</Error><RequestId>r53-3</RequestId></ErrorResponse>");
  }

  static void XMLAnswer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\"?>\n" + body, "text/xml");
  }
  static void InvalidChangeBatch(httplib::Response& res, const std::string& message) {
    // The message can contain a name taken from the request, so it is escaped before it goes into
    // the XML.
    XMLAnswer(res, 400, std::string("<InvalidChangeBatch xmlns=\"") + kRoute53NS + "\"><Messages><Message>" +
                            XmlEscape(message) + "</Message></Messages><RequestId>r53-1</RequestId></InvalidChangeBatch>");
  }

  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    auto fields = AuthorizationFields(req.get_header_value("Authorization"));
    const std::string names = fields["SignedHeaders"];
    const std::string amz_date = req.get_header_value("X-Amz-Date");
    // The first eight characters of X-Amz-Date are its YYYYMMDD part. For a missing header the
    // substr call starts at position 0 of an empty string, which is allowed and gives an empty
    // date.
    const std::string scope = ak_ + "/" + amz_date.substr(0, 8) + "/us-east-1/route53/aws4_request";
    // Without a configured token the header must be absent, not just empty. With one, it must
    // match and also be listed among the signed headers.
    const bool token_ok = token_.empty() ? !req.has_header("X-Amz-Security-Token")
                                         : req.get_header_value("X-Amz-Security-Token") == token_ &&
                                               names.find("x-amz-security-token") != std::string::npos;
    const bool ok = fields["algorithm"] == "AWS4-HMAC-SHA256" && fields["Credential"] == scope && token_ok &&
                    fields["Signature"] == SigV4Signature(CanonicalRequest(Received(req, names, CanonicalPath(RawPath(req)))),
                                                          sk_, amz_date, "us-east-1", "route53");
    if (ok) return true;
    CountRefused();
    XMLAnswer(res, 403, std::string("<ErrorResponse xmlns=\"") + kRoute53NS +
                            "\"><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code><Message>The request "
                            "signature we calculated does not match the signature you provided.</Message></Error>"
                            "<RequestId>r53-2</RequestId></ErrorResponse>");
    return false;
  }
  // Only the public ids, "Z" plus the index, are known here. The private twins that ListZones
  // shows as "P" plus the index give an empty name, so a client that picks the wrong twin has its
  // change refused.
  std::string ZoneName(const std::string& id) const {
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      if ("Z" + std::to_string(i) == id) return zones_->zones()[i];
    }
    return "";
  }

  // Zones in reversed-label order from the asked name; every public zone has a private twin listed first.
  void ListZones(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string from = ReversedLabels(CanonicalDNSName(req.get_param_value("dnsname")));
    std::vector<std::pair<std::string, size_t>> order;
    // The index travels with the sort key because it forms the zone id and must not change with
    // the order.
    for (size_t i = 0; i < zones_->zones().size(); ++i) order.emplace_back(ReversedLabels(zones_->zones()[i]), i);
    std::sort(order.begin(), order.end());
    std::string xml;
    for (const auto& [key, i] : order) {
      // The asked name is a starting point, not a filter. With example.com and example.org, asking
      // for example.com compares with com.example. and returns both zones, so the client has to
      // check the name of what it gets.
      if (key < from) continue;
      const std::string name = XmlEscape(zones_->zones()[i]) + ".";
      for (const bool private_zone : {true, false}) {
        xml += std::string("<HostedZone><Id>/hostedzone/") + (private_zone ? "P" : "Z") + std::to_string(i) +
               "</Id><Name>" + name + "</Name><CallerReference>ref</CallerReference><Config><PrivateZone>" +
               (private_zone ? "true" : "false") + "</PrivateZone></Config><ResourceRecordSetCount>2"
               "</ResourceRecordSetCount></HostedZone>";
      }
    }
    XMLAnswer(res, 200, std::string("<ListHostedZonesByNameResponse xmlns=\"") + kRoute53NS + "\"><HostedZones>" +
                            xml + "</HostedZones><IsTruncated>false</IsTruncated><MaxItems>" +
                            req.get_param_value("maxitems") + "</MaxItems></ListHostedZonesByNameResponse>");
  }

  // The listing starts at the asked name and may go on to the next one.
  void ListSets(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string from = CanonicalDNSName(req.get_param_value("name"));
    std::string xml;
    for (const auto& [fqdn, set] : SetsOf(*zones_, ZoneName(req.matches[1]))) {
      // The first set at or after the asked name fills xml, and all later ones are skipped. If
      // a.example.com has no records, the answer may hold b.example.com instead, which the client
      // must not take for its own.
      if (fqdn < from || !xml.empty()) continue;
      xml = "<ResourceRecordSet><Name>" + XmlEscape(fqdn) + ".</Name><Type>TXT</Type><TTL>" + std::to_string(set.ttl) +
            "</TTL><ResourceRecords>";
      for (const std::string& v : set.values) {
        xml += "<ResourceRecord><Value>" + XmlEscape(QuoteTXT(v)) + "</Value></ResourceRecord>";
      }
      xml += "</ResourceRecords></ResourceRecordSet>";
    }
    XMLAnswer(res, 200, std::string("<ListResourceRecordSetsResponse xmlns=\"") + kRoute53NS +
                            "\"><ResourceRecordSets>" + xml +
                            "</ResourceRecordSets><IsTruncated>false</IsTruncated><MaxItems>1</MaxItems>"
                            "</ListResourceRecordSetsResponse>");
  }

  // All changes of the batch apply, or none.
  void Change(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string zone = ZoneName(req.matches[1]);
    auto doc = ParseXml(req.body);
    if (zone.empty() || !doc.ok() || doc->name != "ChangeResourceRecordSetsRequest") {
      return InvalidChangeBatch(res, "Invalid request");
    }
    // The batch is played through on this copy. Each change sees the effect of the ones before it,
    // so a DELETE followed by a CREATE of the same name works, and a return on any error leaves
    // the stored records as they were.
    auto sets = SetsOf(*zones_, zone);
    std::set<std::string> touched;
    for (const XmlElement* change : doc->Find("Change")) {
      const std::string action = change->ChildText("Action");
      const XmlElement* rrs = change->Child("ResourceRecordSet");
      if (rrs == nullptr) return InvalidChangeBatch(res, "Missing ResourceRecordSet");
      const std::string fqdn = CanonicalDNSName(rrs->ChildText("Name"));
      std::vector<std::string> quoted;
      for (const XmlElement* v : rrs->Find("Value")) quoted.push_back(v->text);
      // An empty result means unquoted data; an empty list means no values were given. Both are
      // refused, for a DELETE as well, because it has to repeat the values it removes.
      const auto values = Unquoted(quoted);
      if (rrs->ChildText("Type") != "TXT" || !InZone(fqdn, zone) || !values || values->empty()) {
        return InvalidChangeBatch(res, "Invalid Resource Record: FATAL problem: " + fqdn);
      }
      const int ttl = std::atoi(rrs->ChildText("TTL").c_str());
      const bool exists = sets.count(fqdn) > 0;
      if (action == "DELETE") {
        // A delete must name the current TTL and the full set of values, in any order. The test
        // for `exists` comes first so that sets[fqdn] does not add an empty set for an unknown
        // name.
        if (!exists || sets[fqdn].ttl != ttl || !SameValues(sets[fqdn].values, *values)) {
          return InvalidChangeBatch(res, "Tried to delete resource record set [name='" + fqdn +
                                             ".', type='TXT'] but the values provided do not match the current values");
        }
        sets.erase(fqdn);
      } else if (action == "CREATE") {
        if (exists) {
          return InvalidChangeBatch(res, "Tried to create resource record set [name='" + fqdn +
                                             ".', type='TXT'] but it already exists");
        }
        sets[fqdn] = Set{ttl, *values};
      } else if (action == "UPSERT") {
        // The new values replace the old ones, so a client that wants to add one has to send the
        // existing ones along.
        sets[fqdn] = Set{ttl, *values};
      } else {
        return InvalidChangeBatch(res, "Invalid action " + action);
      }
      // Collecting names in a set means several changes to one name end in a single SetValues, and
      // so in a single on_change call with the final values.
      touched.insert(fqdn);
    }
    // A touched name that is no longer in `sets` was deleted by the batch, and it is written back
    // as an empty list.
    for (const std::string& fqdn : touched) {
      zones_->SetValues(zone, fqdn, sets.count(fqdn) ? sets[fqdn].values : std::vector<std::string>{},
                        sets.count(fqdn) ? sets[fqdn].ttl : 0);
    }
    // The records are already in place at this point; only the reported status is PENDING, so the
    // client still has to ask GetChange. The counter makes the ids C1, C2 and so on.
    XMLAnswer(res, 200, std::string("<ChangeResourceRecordSetsResponse xmlns=\"") + kRoute53NS +
                            "\"><ChangeInfo><Id>/change/C" + std::to_string(++changes_) +
                            "</Id><Status>PENDING</Status><SubmittedAt>2026-01-01T00:00:00.000Z</SubmittedAt>"
                            "</ChangeInfo></ChangeResourceRecordSetsResponse>");
  }

  // The id is echoed without being looked up: the answer is INSYNC for any change unless kPending
  // is switched on.
  void GetChange(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    XMLAnswer(res, 200, std::string("<GetChangeResponse xmlns=\"") + kRoute53NS + "\"><ChangeInfo><Id>/change/" +
                            XmlEscape(std::string(req.matches[1])) + "</Id><Status>" + (Pending() ? "PENDING" : "INSYNC") +
                            "</Status><SubmittedAt>2026-01-01T00:00:00.000Z</SubmittedAt></ChangeInfo>"
                            "</GetChangeResponse>");
  }

  std::string ak_, sk_, token_;
  std::atomic<int> changes_{0};
};

// ---- Google Cloud DNS ----

bool VerifyRS256(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  // EVP_DigestVerify returns 1 only for a matching signature, and 0 or a negative value otherwise,
  // so the results are compared with 1 and not used as booleans. A context that could not be
  // allocated also counts as not verified.
  core::EvpMdCtxPtr md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Access takes two steps: Token trades a signed assertion for a bearer token and remembers it, and
// the DNS routes accept only tokens from that list, for the one project. Record changes are
// checked on a copy of the sets, as in FakeRoute53, before they are written.
class FakeGoogleCloud : public FakeAPI {
 public:
  ~FakeGoogleCloud() override { Shutdown(); }
  FakeGoogleCloud(FakeZones* zones, std::shared_ptr<EVP_PKEY> key, std::string email, std::string project)
      : FakeAPI(zones), key_(std::move(key)), email_(std::move(email)), project_(std::move(project)) {
    Start([this](httplib::Server& s) {
      s.Post("/token", Guard([this](const auto& req, auto& res) { Token(req, res); }));
      s.Get(R"(/projects/([^/]+)/managedZones)", Guard([this](const auto& req, auto& res) { ListZones(req, res); }));
      s.Get(R"(/projects/([^/]+)/managedZones/([^/]+)/rrsets)",
            Guard([this](const auto& req, auto& res) { ListSets(req, res); }));
      s.Post(R"(/projects/([^/]+)/managedZones/([^/]+)/changes)",
             Guard([this](const auto& req, auto& res) { Change(req, res); }, true));
      s.Get(R"(/projects/([^/]+)/managedZones/([^/]+)/changes/([^/]+))",
            Guard([this](const auto& req, auto& res) { GetChange(req, res); }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    Error(res, 400, "Invalid value for 'entity.change.additions[0].rrdata[0]'", "INVALID_ARGUMENT");
  }
  static void Error(httplib::Response& res, int status, const std::string& message, const std::string& code) {
    JSONAnswer(res, status, {{"error", {{"code", status}, {"message", message}, {"status", code}}}});
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    // The token request is a form, not JSON, and its body has the same syntax as a query string.
    const Params form = ParseQuery(req.body);
    std::string grant, assertion;
    for (const auto& [k, v] : form) {
      if (k == "grant_type") grant = v;
      if (k == "assertion") assertion = v;
    }
    // For "h.c.s" the dots are at 1 and 3: the claims are "c", the signature is "s", and the
    // signed text is "h.c". Requiring two different positions rules out an assertion with fewer
    // than three parts.
    const size_t first = assertion.find('.'), last = assertion.rfind('.');
    bool ok = grant == "urn:ietf:params:oauth:grant-type:jwt-bearer" && first != std::string::npos && first != last;
    if (ok) {
      auto claims_text = core::Base64URLDecode(assertion.substr(first + 1, last - first - 1));
      auto signature = core::Base64URLDecode(assertion.substr(last + 1));
      // Claims that do not decode become a null or discarded value, so the comparisons below fail
      // instead of an exception leaving the handler.
      const json claims = claims_text.ok() ? json::parse(*claims_text, nullptr, false) : json();
      // The signature covers the encoded text up to the last dot, not the decoded claims. The
      // audience must be this fake's own token address, so the client has to build it from the
      // endpoint it was given. The two times are compared with each other, not with the clock.
      ok = signature.ok() && VerifyRS256(key_.get(), assertion.substr(0, last), *signature) &&
           TextField(claims, "iss") == email_ && TextField(claims, "scope") == kCloudDNSScope &&
           TextField(claims, "aud") == url() + "/token" &&
           IntField(claims, "exp").value_or(0) > IntField(claims, "iat").value_or(0);
    }
    if (!ok) {
      CountRefused();
      return JSONAnswer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}});
    }
    std::string token;
    {
      // Counting and inserting share one lock, so two requests at the same time cannot get the
      // same number. Tokens are not removed, so the size grows with each one and earlier tokens
      // keep working.
      std::lock_guard<std::mutex> lock(mu_);
      token = "ya29.fake-" + std::to_string(tokens_.size() + 1);
      tokens_.insert(token);
    }
    JSONAnswer(res, 200, {{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }

  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // "Bearer " is seven characters long, so substr(7) is the token. The prefix test comes first
      // and keeps substr from starting past the end of a short header.
      known = core::StartsWith(auth, "Bearer ") && tokens_.count(auth.substr(7)) > 0;
    }
    if (!known) {
      CountRefused();
      Error(res, 401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
      return false;
    }
    // A wrong project gives 404 without counting as refused, because the credentials themselves
    // were good. This reads the first path group, so every route that calls Authorized must have
    // the project there.
    if (req.matches[1] != project_) {
      Error(res, 404, "The requested project was not found.", "NOT_FOUND");
      return false;
    }
    return true;
  }
  // Only "zone-" ids resolve. The "private-" names from ListZones give an empty name, which the
  // handlers answer with 404.
  std::string ZoneName(const std::string& id) const {
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      if ("zone-" + std::to_string(i) == id) return zones_->zones()[i];
    }
    return "";
  }
  static json SetJSON(const std::string& fqdn, const Set& set) {
    return {{"kind", "dns#resourceRecordSet"}, {"name", fqdn + "."}, {"type", "TXT"}, {"ttl", set.ttl},
            {"rrdatas", Quoted(set.values)}};
  }

  // Every public zone has a private twin of the same DNS name, listed first.
  void ListZones(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    json list = json::array();
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      // The filter wants the exact name with its trailing dot, such as example.com. for the zone
      // example.com. No match gives an empty list, not an error.
      if (zones_->zones()[i] + "." != req.get_param_value("dnsName")) continue;
      list.push_back({{"name", "private-" + std::to_string(i)}, {"dnsName", zones_->zones()[i] + "."},
                      {"visibility", "private"}});
      list.push_back({{"name", "zone-" + std::to_string(i)}, {"dnsName", zones_->zones()[i] + "."},
                      {"visibility", "public"}});
    }
    JSONAnswer(res, 200, {{"managedZones", list}});
  }

  void ListSets(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string zone = ZoneName(req.matches[2]);
    if (zone.empty()) return Error(res, 404, "The 'parameters.managedZone' resource named '" +
                                                 std::string(req.matches[2]) + "' does not exist.", "NOT_FOUND");
    json list = json::array();
    for (const auto& [fqdn, set] : SetsOf(*zones_, zone)) {
      // Only the exact name with a trailing dot matches, and no match gives an empty list.
      if (fqdn + "." == req.get_param_value("name")) list.push_back(SetJSON(fqdn, set));
    }
    JSONAnswer(res, 200, {{"rrsets", list}});
  }

  void Change(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    const std::string zone = ZoneName(req.matches[2]);
    if (zone.empty()) return Error(res, 404, "The managed zone does not exist.", "NOT_FOUND");
    const json body = json::parse(req.body, nullptr, false);
    // As in FakeRoute53, all checks run against this copy, so an error in any entry leaves the
    // stored records unchanged.
    auto sets = SetsOf(*zones_, zone);
    std::set<std::string> touched;
    // Deletions are applied first, whatever their order in the body. That is how a set is
    // replaced: deleting {a} and adding {a, b} in one change passes, while the other order would
    // end in the 409 for an existing name.
    for (const char* kind : {"deletions", "additions"}) {
      for (const json& s : ArrayField(body, kind)) {
        const std::string fqdn = CanonicalDNSName(TextField(s, "name"));
        std::vector<std::string> data;
        // A value that is not a string becomes "", which Unquoted refuses.
        for (const json& d : ArrayField(s, "rrdatas")) data.push_back(d.is_string() ? d.get<std::string>() : "");
        const auto values = Unquoted(data);
        if (TextField(s, "type") != "TXT" || !InZone(fqdn, zone) || !values || values->empty()) {
          return Error(res, 400, "Invalid value for 'entity.change'", "INVALID_ARGUMENT");
        }
        const int ttl = static_cast<int>(IntField(s, "ttl").value_or(0));
        if (std::string(kind) == "deletions") {
          // The client must repeat the set as it last read it, TTL included. If another writer
          // changed it in between, the comparison fails and the client gets the 412, so it can
          // read again and retry.
          if (!sets.count(fqdn) || sets[fqdn].ttl != ttl || !SameValues(sets[fqdn].values, *values)) {
            return Error(res, 412, "Precondition not met for 'entity.change.deletions[0]'", "FAILED_PRECONDITION");
          }
          sets.erase(fqdn);
        } else {
          if (sets.count(fqdn)) {
            return Error(res, 409, "The resource 'entity.change.additions[0]' named '" + fqdn + ". (TXT)' already exists",
                         "ALREADY_EXISTS");
          }
          // An addition brings the complete set for its name; nothing is merged with earlier
          // values.
          sets[fqdn] = Set{ttl, *values};
        }
        touched.insert(fqdn);
      }
    }
    // A name that was only deleted is missing from `sets` and is written back empty. One that was
    // deleted and added again is written once, with its new values.
    for (const std::string& fqdn : touched) {
      zones_->SetValues(zone, fqdn, sets.count(fqdn) ? sets[fqdn].values : std::vector<std::string>{},
                        sets.count(fqdn) ? sets[fqdn].ttl : 0);
    }
    // The change is already applied, but it is reported as pending so that the client has to poll
    // GetChange.
    JSONAnswer(res, 200, {{"kind", "dns#change"}, {"id", std::to_string(++changes_)}, {"status", "pending"}});
  }

  // Answers for any change id. kPending keeps the status at "pending" for as long as that fault is
  // set.
  void GetChange(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    JSONAnswer(res, 200, {{"kind", "dns#change"}, {"id", std::string(req.matches[3])},
                          {"status", Pending() ? "pending" : "done"}});
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::string email_, project_;
  // Guards tokens_ alone. The mutex of the same name in FakeAPI is private and separate, so
  // holding this one does not block the fault switch.
  std::mutex mu_;
  std::set<std::string> tokens_;
  // Atomic because the server may run handlers on several threads at once, and each change needs
  // its own id.
  std::atomic<int> changes_{0};
};

}  // namespace

// The fake keeps the `zones` pointer without owning it, so the FakeZones has to live longer than
// each fake made here.
std::unique_ptr<FakeAPI> NewFakeHuaweiCloud(FakeZones* zones, std::string access_key, std::string secret_key) {
  return std::make_unique<FakeHuaweiCloud>(zones, std::move(access_key), std::move(secret_key));
}
std::unique_ptr<FakeAPI> NewFakeRoute53(FakeZones* zones, std::string access_key, std::string secret_key,
                                        std::string session_token) {
  return std::make_unique<FakeRoute53>(zones, std::move(access_key), std::move(secret_key), std::move(session_token));
}
// The key is shared with the caller's service account. Only a client that signs with that
// account's private key gets a token.
std::unique_ptr<FakeAPI> NewFakeGoogleCloud(FakeZones* zones, std::shared_ptr<EVP_PKEY> account_key,
                                            std::string client_email, std::string project) {
  return std::make_unique<FakeGoogleCloud>(zones, std::move(account_key), std::move(client_email), std::move(project));
}

}  // namespace kelpo::dnsprovider::testing
