// The shared parts of the fake APIs (records, faults, the server) and the
// three services that keep single records: Cloudflare, Alibaba Cloud DNS and
// DNSPod.
#include "backend/internal/dnsprovider/testing/fake_apis.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/text.h"
#include "backend/internal/dnsprovider/aliyun_signer.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/json_fields.h"
#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/tc3_signer.h"

namespace kelpo::dnsprovider::testing {

using nlohmann::json;

// ---- FakeZones ----

bool FakeZones::HasZone(const std::string& zone) const {
  // The argument is canonicalised but the stored zones are compared as given, so a test has to
  // pass its zones in canonical form. No lock is taken because zones_ does not change after
  // construction.
  return std::find(zones_.begin(), zones_.end(), CanonicalDNSName(zone)) != zones_.end();
}

// Hands out a copy, so the fakes can walk the records and build an answer without holding the lock
// while other requests change them.
std::vector<FakeRecord> FakeZones::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// A name without records gives an empty list, which is also what on_change receives once the last
// value of a name is gone.
std::vector<std::string> FakeZones::Values(const std::string& fqdn) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const FakeRecord& r : records_) {
    if (r.fqdn == CanonicalDNSName(fqdn)) out.push_back(r.value);
  }
  return out;
}

std::optional<FakeRecord> FakeZones::Add(const std::string& zone, const std::string& fqdn, const std::string& value,
                                         int ttl) {
  const std::string z = CanonicalDNSName(zone), name = CanonicalDNSName(fqdn);
  // The dot in front of the zone keeps label borders: in example.com the names example.com and
  // a.example.com pass, while badexample.com is refused.
  if (!HasZone(z) || (name != z && !core::EndsWith(name, "." + z))) return std::nullopt;
  FakeRecord record;
  {
    // The lock ends with this block because Changed reads the values through Values, which takes
    // the same non-recursive mutex; calling it under the lock would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    // Ids count up from 1 over all zones and are not reused after a removal. Adding the same value
    // twice makes two records with their own ids.
    record = FakeRecord{std::to_string(next_id_++), z, name, value, ttl};
    records_.push_back(record);
  }
  Changed(name);
  return record;
}

// An unknown id returns false without calling on_change, and the fakes turn that into their
// service's "no such record" error.
bool FakeZones::Remove(const std::string& id) {
  std::string fqdn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const FakeRecord& r) { return r.id == id; });
    if (it == records_.end()) return false;
    // The name is copied out before the erase, which invalidates the iterator, because Changed
    // still needs it afterwards.
    fqdn = it->fqdn;
    records_.erase(it);
  }
  Changed(fqdn);
  return true;
}

// Erasing and inserting happen under one lock, so a reader sees the old set or the new one and no
// mix. An empty list of values deletes the name. Unlike Add, this does not check that the name
// lies in the zone; the callers do that first.
void FakeZones::SetValues(const std::string& zone, const std::string& fqdn, const std::vector<std::string>& values,
                          int ttl) {
  const std::string name = CanonicalDNSName(fqdn);
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(records_, [&](const FakeRecord& r) { return r.fqdn == name; });
    for (const std::string& v : values) {
      records_.push_back(FakeRecord{std::to_string(next_id_++), CanonicalDNSName(zone), name, v, ttl});
    }
  }
  Changed(name);
}

void FakeZones::Changed(const std::string& fqdn) {
  if (!on_change) return;
  // Two changes to one name from two request threads: without the lock the
  // older values could reach the mirror last.
  std::lock_guard<std::mutex> lock(change_mu_);
  on_change(fqdn, Values(fqdn));
}

// ---- FakeAPI ----

FakeAPI::~FakeAPI() { Shutdown(); }

// The release comes first so that a handler blocked by kHang can return before the server is torn
// down. The base destructor calls this again after a derived one did, and then finds server_
// already null.
void FakeAPI::Shutdown() {
  Release();
  server_.reset();
}

// The derived constructors call this from their body, when their credentials are already set,
// because requests can reach the handlers as soon as the server runs.
void FakeAPI::Start(const std::function<void(httplib::Server&)>& routes) {
  server_ = std::make_unique<testsupport::HTTPTestServer>([&routes](httplib::Server& s) {
    // One request per connection: no idle keep-alive connection delays the shutdown.
    s.set_keep_alive_max_count(1);
    routes(s);
  });
}

// Replaces the previous fault together with its counter. Rate limits, malformed and oversized
// answers and rejected values use up `times`; kHang and kPending do not count down and last until
// the next call. Passing 0 turns off the faults that GuardWith answers.
void FakeAPI::SetFault(Fault fault, int times, std::string retry_after) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
  fault_times_ = times;
  // A new hang starts with both flags cleared; otherwise the Release of an earlier one would let
  // the new requests straight through, and WaitHanging would return before a request came.
  if (fault == Fault::kHang) hanging_ = released_ = false;
  retry_after_ = std::move(retry_after);
}

bool FakeAPI::WaitHanging(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hanging_; });
}

// released_ stays true until the next SetFault with kHang, so requests that arrive after the
// release do not block either and get the 503 straight away.
void FakeAPI::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeAPI::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeAPI::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

void FakeAPI::CountRefused() {
  std::lock_guard<std::mutex> lock(mu_);
  ++refused_;
}

// GuardWith lets kPending pass to the real handler; the handlers that report a change's status ask
// here instead. The `times` counter plays no part in this answer.
bool FakeAPI::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fault_ == Fault::kPending;
}

FakeAPI::Handler FakeAPI::Guard(Handler handler, bool write) {
  return GuardWith(std::move(handler), [write](const httplib::Request&) { return write; });
}

FakeAPI::Handler FakeAPI::GuardWith(Handler handler, WriteTest is_write) {
  return [this, handler = std::move(handler), is_write = std::move(is_write)](const httplib::Request& req,
                                                                              httplib::Response& res) {
    const bool write = is_write(req);
    Fault fault;
    std::string retry_after;
    {
      std::unique_lock<std::mutex> lock(mu_);
      calls_.push_back(req.method + " " + req.path);
      fault = fault_times_ > 0 ? fault_ : Fault::kNone;
      const bool counted = fault == Fault::kRateLimit || fault == Fault::kMalformed || fault == Fault::kOversized ||
                           fault == Fault::kServerError || (fault == Fault::kRejectValue && write);
      if (counted) --fault_times_;
      retry_after = retry_after_;
      if (fault == Fault::kHang) {
        hanging_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    switch (fault) {
      case Fault::kRateLimit:
        AnswerThrottled(res, retry_after);
        return;
      case Fault::kMalformed:
        res.status = 200;
        res.set_content(MalformedBody(), "application/json");
        return;
      case Fault::kOversized:
        res.status = 200;
        res.set_content(std::string(2u << 20, 'x'), "application/json");
        return;
      case Fault::kHang:
        res.status = 503;
        return;
      case Fault::kServerError:
        res.status = 500;
        res.set_content("{\"message\":\"internal error\"}", "application/json");
        return;
      case Fault::kRejectValue:
        if (write) {
          AnswerRejectedValue(res);
          return;
        }
        break;
      default:
        break;
    }
    handler(req, res);
  };
}

// The plain HTTP form of throttling. Fakes whose service reports it through an error code of its
// own override this and drop the Retry-After text.
void FakeAPI::AnswerThrottled(httplib::Response& res, const std::string& retry_after) const {
  res.status = 429;
  res.set_header("Retry-After", retry_after);
  res.set_content("{\"message\":\"rate limited\"}", "application/json");
}

// ---- Service account ----

TestServiceAccount NewTestServiceAccount(const std::string& project_id) {
  TestServiceAccount account;
  // The shared pointer frees the key with EVP_PKEY_free when the last holder goes, so the account
  // and a fake that verifies its signatures can share one key whichever ends first.
  account.key = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
  account.client_email = "kelpo-dns@" + (project_id.empty() ? std::string("demo") : project_id) +
                         ".iam.gserviceaccount.com";
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and missing passphrase make this write the key as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio.get(), account.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is not null-terminated, so the text is
  // copied by length below while the BIO is still alive.
  const long len = BIO_get_mem_data(bio.get(), &data);
  json file{{"type", "service_account"},
            {"private_key_id", "test-key-1"},
            {"private_key", std::string(data, len)},
            {"client_email", account.client_email},
            {"token_uri", "https://oauth2.googleapis.com/token"}};
  // With an empty project the field is left out altogether, which gives tests a key file that
  // names no project; only the e-mail address then falls back to "demo".
  if (!project_id.empty()) file["project_id"] = project_id;
  account.json = file.dump();
  return account;
}

namespace {

void JSONAnswer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The request's query as sent, decoded.
Params RawQuery(const httplib::Request& req) {
  // The signature check and the action test both work on this list, taken from the raw target. A
  // target without '?' gives no parameters.
  const size_t q = req.target.find('?');
  return q == std::string::npos ? Params{} : ParseQuery(req.target.substr(q + 1));
}

// The first match wins. A missing parameter looks the same as an empty one, so a fake made with an
// empty token accepts requests that carry no SecurityToken.
std::string Param(const Params& params, const std::string& key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// ---- Cloudflare API v4 ----

class FakeCloudflare : public FakeAPI {
 public:
  // The handlers read this class's tokens and call its AnswerRejectedValue, so the server has to
  // stop before this part of the object is destroyed; the base destructor would be too late.
  ~FakeCloudflare() override { Shutdown(); }
  FakeCloudflare(FakeZones* zones, std::string api_token, std::string zone_token)
      : FakeAPI(zones), api_token_(std::move(api_token)), zone_token_(std::move(zone_token)) {
    Start([this](httplib::Server& s) {
      s.Get("/zones", Guard([this](const auto& req, auto& res) { ListZones(req, res); }));
      // Only the create is marked as a record write, so kRejectValue leaves lookups, listings and
      // deletes working.
      s.Post(R"(/zones/([^/]+)/dns_records)", Guard([this](const auto& req, auto& res) { Create(req, res); }, true));
      s.Get(R"(/zones/([^/]+)/dns_records)", Guard([this](const auto& req, auto& res) { List(req, res); }));
      s.Delete(R"(/zones/([^/]+)/dns_records/([^/]+))", Guard([this](const auto& req, auto& res) { Delete(req, res); }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    // The extra pair of braces around the error makes "errors" an array holding one object; with
    // one pair less it would turn into a plain object.
    JSONAnswer(res, 400, {{"success", false}, {"errors", {{{"code", 1004}, {"message", "DNS Validation Error"}}}},
                          {"messages", json::array()}, {"result", nullptr}});
  }

  // Writes the 403 answer itself when the token is wrong, so a handler just returns on false. Zone
  // lookups are checked against zone_token_ and record calls against api_token_, which shows
  // whether a client sends the right one of the two.
  bool Authorized(const httplib::Request& req, httplib::Response& res, const std::string& token) {
    if (req.get_header_value("Authorization") == "Bearer " + token) return true;
    CountRefused();
    JSONAnswer(res, 403, {{"success", false}, {"errors", {{{"code", 10000}, {"message", "Authentication error"}}}},
                          {"messages", json::array()}, {"result", nullptr}});
    return false;
  }
  static void Success(httplib::Response& res, const json& result) {
    JSONAnswer(res, 200, {{"success", true}, {"errors", json::array()}, {"messages", json::array()}, {"result", result}});
  }
  // Zone ids are "zone" plus the index in the zone list: with a.com and b.com, zone1 is b.com. An
  // unknown id gives an empty name.
  std::string ZoneName(const std::string& id) const {
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      if ("zone" + std::to_string(i) == id) return zones_->zones()[i];
    }
    return "";
  }

  void ListZones(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, zone_token_)) return;
    json result = json::array();
    for (size_t i = 0; i < zones_->zones().size(); ++i) {
      // Only an exact name matches, and no match is still a success with an empty result. A client
      // that starts from a longer name has to walk up to its parent zones itself.
      if (zones_->zones()[i] == req.get_param_value("name")) {
        result.push_back({{"id", "zone" + std::to_string(i)}, {"name", zones_->zones()[i]}, {"status", "active"}});
      }
    }
    Success(res, result);
  }
  void Create(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, api_token_)) return;
    // With exceptions switched off, a broken body gives a discarded value instead of throwing out
    // of the handler.
    const json body = json::parse(req.body, nullptr, false);
    const auto record = TextField(body, "type") == "TXT"
                            ? zones_->Add(ZoneName(req.matches[1]), TextField(body, "name"), TextField(body, "content"),
                                          static_cast<int>(IntField(body, "ttl").value_or(1)))
                            : std::nullopt;
    // One error covers every refusal: a type other than TXT, an unknown zone id and a name outside
    // the zone.
    if (!record) {
      JSONAnswer(res, 400, {{"success", false}, {"errors", {{{"code", 9005}, {"message", "Content for TXT record is invalid"}}}}});
      return;
    }
    Success(res, {{"id", record->id}, {"type", "TXT"}, {"name", record->fqdn}, {"content", record->value}});
  }
  void List(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, api_token_)) return;
    json result = json::array();
    for (const FakeRecord& r : zones_->Records()) {
      if (r.zone == ZoneName(req.matches[1]) && r.fqdn == req.get_param_value("name")) {
        // Content comes back quoted, as the service now shows TXT data.
        result.push_back({{"id", r.id}, {"type", "TXT"}, {"name", r.fqdn}, {"content", QuoteTXT(r.value)}});
      }
    }
    Success(res, result);
  }
  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, api_token_)) return;
    if (!zones_->Remove(req.matches[2])) {
      JSONAnswer(res, 404, {{"success", false}, {"errors", {{{"code", 81044}, {"message", "Record does not exist."}}}}});
      return;
    }
    Success(res, {{"id", std::string(req.matches[2])}});
  }

  std::string api_token_, zone_token_;
};

// ---- Alibaba Cloud DNS (RPC) ----

class FakeAliyun : public FakeAPI {
 public:
  ~FakeAliyun() override { Shutdown(); }
  FakeAliyun(FakeZones* zones, std::string key_id, std::string secret, std::string token)
      : FakeAPI(zones), key_id_(std::move(key_id)), secret_(std::move(secret)), token_(std::move(token)) {
    Start([this](httplib::Server& s) {
      // Every action arrives on the same path and is named in the query, so the write test has to
      // look at the Action parameter and not at the route.
      s.Get("/", GuardWith([this](const auto& req, auto& res) { Serve(req, res); },
                       [](const httplib::Request& req) { return Param(RawQuery(req), "Action") == "AddDomainRecord"; }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    Error(res, 400, "InvalidValue", "The specified parameter Value is not valid.");
  }
  // Throttling is told by the error code in a 400 answer here, so a client cannot go by status
  // 429.
  void AnswerThrottled(httplib::Response& res, const std::string&) const override {
    Error(res, 400, "Throttling.User", "Request was denied due to user flow control.");
  }
  static void Error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    JSONAnswer(res, status, {{"RequestId", "req-1"}, {"Code", code}, {"Message", message}, {"HostId", "alidns"}});
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    const Params params = RawQuery(req);
    // The key id is checked before the signature, so an unknown key and a wrong secret give
    // different error codes. Both count as refused.
    if (Param(params, "AccessKeyId") != key_id_) {
      CountRefused();
      return Error(res, 404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.");
    }
    if (Param(params, "Signature") != AliyunSignature("GET", params, secret_) ||
        Param(params, "SecurityToken") != token_ || Param(params, "Version") != "2015-01-09" ||
        Param(params, "SignatureMethod") != "HMAC-SHA1") {
      CountRefused();
      // The service echoes its string to sign, which carries every parameter.
      Params unsigned_params;
      // The signature cannot be part of the text it signs, so it is left out. The key id and the
      // security token stay in, which means the error message a client receives contains them.
      for (const auto& p : params) {
        if (p.first != "Signature") unsigned_params.push_back(p);
      }
      return Error(res, 400, "SignatureDoesNotMatch",
                   "Specified signature is not matched with our calculation. server string to sign is:GET&%2F&" +
                       PercentEncode(CanonicalQuery(unsigned_params)));
    }
    const std::string action = Param(params, "Action");
    if (action == "DescribeDomains") return DescribeDomains(params, res);
    if (action == "AddDomainRecord") {
      const std::string zone = Param(params, "DomainName"), rr = Param(params, "RR");
      if (Param(params, "Type") != "TXT" || !zones_->HasZone(zone)) {
        return Error(res, 400, "InvalidDomainName.NoExist", "The specified domain name does not exist.");
      }
      // "@" stands for the zone itself; any other RR is put in front of it, so RR a in example.com
      // becomes a.example.com. An absent or empty TTL becomes 600.
      const auto record = zones_->Add(zone, rr == "@" ? zone : rr + "." + zone, Param(params, "Value"),
                                      std::stoi(Param(params, "TTL").empty() ? "600" : Param(params, "TTL")));
      if (!record) return Error(res, 400, "InvalidRR.Format", "The RR is invalid.");
      return JSONAnswer(res, 200, {{"RequestId", "req-2"}, {"RecordId", record->id}});
    }
    if (action == "DescribeDomainRecords") {
      json list = json::array();
      for (const FakeRecord& r : zones_->Records()) {
        // With a substring search the key word "a" also finds the RR "a.www", so the client has to
        // compare RR itself. An empty key word matches every record of the zone.
        const std::string rr = RelativeName(r.fqdn, r.zone);
        // Key words match anywhere in the field, as the service's search does.
        if (r.zone == Param(params, "DomainName") && rr.find(Param(params, "RRKeyWord")) != std::string::npos) {
          list.push_back({{"RR", rr}, {"Type", "TXT"}, {"Value", r.value}, {"RecordId", r.id}, {"TTL", r.ttl},
                          {"DomainName", r.zone}});
        }
      }
      return JSONAnswer(res, 200, {{"RequestId", "req-3"}, {"TotalCount", list.size()},
                                   {"DomainRecords", {{"Record", list}}}});
    }
    if (action == "DeleteDomainRecord") {
      if (!zones_->Remove(Param(params, "RecordId"))) {
        return Error(res, 400, "DomainRecordNotBelongToUser", "The DNS record does not belong to you.");
      }
      return JSONAnswer(res, 200, {{"RequestId", "req-4"}, {"RecordId", Param(params, "RecordId")}});
    }
    Error(res, 404, "InvalidAction.NotFound", "Specified api is not found.");
  }

  void DescribeDomains(const Params& params, httplib::Response& res) {
    // A missing or non-numeric value becomes 0 through atoi and is raised to 1. For five zones,
    // page 2 with size 2 covers the indexes 2 and 3, while TotalCount stays 5 so that the client
    // knows to ask for more.
    const int page = std::max(1, std::atoi(Param(params, "PageNumber").c_str()));
    const int size = std::max(1, std::atoi(Param(params, "PageSize").c_str()));
    json list = json::array();
    const auto& names = zones_->zones();
    for (int i = (page - 1) * size; i < page * size && i < static_cast<int>(names.size()); ++i) {
      list.push_back({{"DomainName", names[i]}, {"DomainId", "d" + std::to_string(i)}});
    }
    JSONAnswer(res, 200, {{"RequestId", "req-5"}, {"TotalCount", names.size()}, {"PageNumber", page},
                          {"PageSize", size}, {"Domains", {{"Domain", list}}}});
  }

  std::string key_id_, secret_, token_;
};

// ---- Tencent Cloud DNSPod (API 3.0) ----

class FakeDNSPod : public FakeAPI {
 public:
  ~FakeDNSPod() override { Shutdown(); }
  FakeDNSPod(FakeZones* zones, std::string id, std::string key, std::string token)
      : FakeAPI(zones), id_(std::move(id)), key_(std::move(key)), token_(std::move(token)) {
    Start([this](httplib::Server& s) {
      // The action is named in a header here, so that header decides what counts as a record
      // write.
      s.Post("/", GuardWith([this](const auto& req, auto& res) { Serve(req, res); },
                        [](const httplib::Request& req) { return req.get_header_value("X-TC-Action") == "CreateRecord"; }));
    });
  }

 private:
  void AnswerRejectedValue(httplib::Response& res) override {
    Error(res, "InvalidParameter.RecordValueInvalid", "记录值有误，请修改后再添加。");
  }
  void AnswerThrottled(httplib::Response& res, const std::string&) const override {
    Error(res, "RequestLimitExceeded", "请求的次数超过了频率限制。");
  }
  // Errors come with HTTP status 200 too, so a client has to look for Error inside Response to
  // notice a failure.
  static void Error(httplib::Response& res, const std::string& code, const std::string& message) {
    JSONAnswer(res, 200, {{"Response", {{"Error", {{"Code", code}, {"Message", message}}}, {"RequestId", "r-1"}}}});
  }
  static void Answer(httplib::Response& res, json response) {
    response["RequestId"] = "r-2";
    JSONAnswer(res, 200, {{"Response", response}});
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // The fields are filled by position, in the order TC3Request declares them. Host and
    // Content-Type are taken as received, so a client must sign exactly the values it sends. A
    // missing timestamp reads as 0.
    const TC3Request signed_request{req.get_header_value("Host"), "dnspod", req.get_header_value("Content-Type"),
                                    req.body, std::atoll(req.get_header_value("X-TC-Timestamp").c_str())};
    if (req.get_header_value("Authorization") != TC3Authorization(signed_request, id_, key_) ||
        req.get_header_value("X-TC-Token") != token_ || req.get_header_value("X-TC-Version") != "2021-03-23") {
      CountRefused();
      return Error(res, "AuthFailure.SignatureFailure",
                   "The provided credentials could not be validated. Please check your signature is correct.");
    }
    const json body = json::parse(req.body, nullptr, false);
    const std::string action = req.get_header_value("X-TC-Action");
    if (action == "DescribeDomainList") {
      json list = json::array();
      const auto& names = zones_->zones();
      // With three zones, Offset 1 and Limit 1 give only the zone at index 1, whose DomainId is 2.
      // AllTotal still reports 3.
      const int64_t offset = IntField(body, "Offset").value_or(0), limit = IntField(body, "Limit").value_or(20);
      for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(names.size()); ++i) {
        list.push_back({{"DomainId", i + 1}, {"Name", names[i]}});
      }
      return Answer(res, {{"DomainCountInfo", {{"AllTotal", names.size()}}}, {"DomainList", list}});
    }
    if (action == "CreateRecord") {
      const std::string zone = TextField(body, "Domain"), sub = TextField(body, "SubDomain");
      // The record line must be the default one, spelled as the service spells it; any other text
      // is refused together with wrong types and unknown zones.
      if (TextField(body, "RecordType") != "TXT" || TextField(body, "RecordLine") != "默认" || !zones_->HasZone(zone)) {
        return Error(res, "InvalidParameter.DomainInvalid", "域名有误。");
      }
      const auto record = zones_->Add(zone, sub == "@" ? zone : sub + "." + zone, TextField(body, "Value"),
                                      static_cast<int>(IntField(body, "TTL").value_or(600)));
      if (!record) return Error(res, "InvalidParameter.SubDomainInvalid", "子域名有误。");
      // FakeZones hands out decimal ids, so they convert to the numeric RecordId this service
      // uses.
      return Answer(res, {{"RecordId", std::stoll(record->id)}});
    }
    if (action == "DescribeRecordList") {
      json list = json::array();
      for (const FakeRecord& r : zones_->Records()) {
        // The name must match exactly here, unlike the key word search of FakeAliyun. The field is
        // spelled "Subdomain" in this call but "SubDomain" in CreateRecord.
        if (r.zone == TextField(body, "Domain") && RelativeName(r.fqdn, r.zone) == TextField(body, "Subdomain")) {
          list.push_back({{"RecordId", std::stoll(r.id)}, {"Name", RelativeName(r.fqdn, r.zone)}, {"Type", "TXT"},
                          {"Value", r.value}, {"TTL", r.ttl}, {"Line", "默认"}});
        }
      }
      // Finding nothing is reported as an error, not as an empty list, so a client has to read
      // this code as "no records".
      if (list.empty()) return Error(res, "ResourceNotFound.NoDataOfRecord", "记录列表为空。");
      return Answer(res, {{"RecordCountInfo", {{"TotalCount", list.size()}}}, {"RecordList", list}});
    }
    if (action == "DeleteRecord") {
      if (!zones_->Remove(TextField(body, "RecordId"))) return Error(res, "InvalidParameter.RecordIdInvalid", "记录编号错误。");
      return Answer(res, json::object());
    }
    Error(res, "InvalidAction", "接口不存在。");
  }

  std::string id_, key_, token_;
};

}  // namespace

// The caller owns the fake, but the fake keeps `zones` as a plain pointer, so the FakeZones must
// outlive it. The same holds for the other factories.
std::unique_ptr<FakeAPI> NewFakeCloudflare(FakeZones* zones, std::string api_token, std::string zone_token) {
  return std::make_unique<FakeCloudflare>(zones, std::move(api_token), std::move(zone_token));
}
std::unique_ptr<FakeAPI> NewFakeAliyun(FakeZones* zones, std::string access_key_id, std::string secret,
                                       std::string security_token) {
  return std::make_unique<FakeAliyun>(zones, std::move(access_key_id), std::move(secret), std::move(security_token));
}
std::unique_ptr<FakeAPI> NewFakeDNSPod(FakeZones* zones, std::string secret_id, std::string secret_key,
                                       std::string session_token) {
  return std::make_unique<FakeDNSPod>(zones, std::move(secret_id), std::move(secret_key), std::move(session_token));
}

}  // namespace kelpo::dnsprovider::testing
