// Local stand-ins for the six DNS APIs, for tests: each speaks its service's
// wire format for the calls the clients make (paths, query and body shapes,
// status codes, error bodies), checks every request's credentials by
// recomputing its signature with the production signer and the secret it was
// given, and keeps the records in a shared FakeZones. Faults (rate limits,
// rejected values, broken or oversized answers, hanging requests) are
// switched on per API.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "backend/internal/dnsprovider/catalog.h"
#include "backend/internal/dnsprovider/endpoints.h"
#include "backend/internal/testsupport/http_server.h"

namespace kelpo::dnsprovider::testing {

struct FakeRecord {
  std::string id;
  std::string zone;  // canonical zone name the record was written in
  std::string fqdn;  // canonical
  std::string value;
  int ttl = 0;
};

// The zones the fake account holds and their TXT records.
class FakeZones {
 public:
  explicit FakeZones(std::vector<std::string> zones) : zones_(std::move(zones)) {}

  const std::vector<std::string>& zones() const { return zones_; }
  bool HasZone(const std::string& zone) const;
  std::vector<FakeRecord> Records() const;
  // The values at `fqdn`, in creation order.
  std::vector<std::string> Values(const std::string& fqdn) const;
  // Refuses (false) a name outside `zone`.
  std::optional<FakeRecord> Add(const std::string& zone, const std::string& fqdn, const std::string& value, int ttl);
  bool Remove(const std::string& id);
  // Replaces every value at `fqdn` (record-set APIs).
  void SetValues(const std::string& zone, const std::string& fqdn, const std::vector<std::string>& values, int ttl);

  // Called after each change with the name's values now (outside the
  // records' lock). Calls never overlap, so a mirror applying them in turn
  // ends with the values of the last change.
  std::function<void(const std::string& fqdn, const std::vector<std::string>& values)> on_change;

 private:
  void Changed(const std::string& fqdn);

  std::vector<std::string> zones_;
  mutable std::mutex mu_;
  std::mutex change_mu_;  // held across one change's look at the values and its on_change
  std::vector<FakeRecord> records_;
  int next_id_ = 1;
};

enum class Fault {
  kNone,
  kRateLimit,    // the service's rate-limit answer on the next `times` calls: HTTP 429 with
                 // Retry-After (the given text), or its own throttling error code
  kRejectValue,  // record writes answer the service's "invalid value" error
  kMalformed,    // 200 with a body that is not the service's format
  kOversized,    // 200 with a 2 MiB body
  kHang,         // requests block until the test releases them
  kPending,      // record-set changes never finish (Route 53, Google Cloud DNS)
  kServerError,  // HTTP 500 on the next `times` calls
};

class FakeAPI {
 public:
  virtual ~FakeAPI();
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  std::string url() const { return server_->url(); }
  void SetFault(Fault fault, int times = 1 << 30, std::string retry_after = "3");
  // Blocks until a request is hanging (kHang); false if none came within `timeout`.
  bool WaitHanging(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // Lets hanging requests go (they answer 503).
  void Release();
  // "METHOD path" of every request, in arrival order.
  std::vector<std::string> Calls() const;
  // Requests refused because their credentials or signature did not check out.
  int Refused() const;

 protected:
  explicit FakeAPI(FakeZones* zones) : zones_(zones) {}
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using WriteTest = std::function<bool(const httplib::Request&)>;
  // Every route goes through the fault switch; `write` marks record writes.
  Handler Guard(Handler handler, bool write = false);
  // For services that take every action on one route.
  Handler GuardWith(Handler handler, WriteTest is_write);
  void Start(const std::function<void(httplib::Server&)>& routes);
  // Lets hanging requests go and stops the server; derived fakes call it
  // first thing in their destructor, before their own members go.
  void Shutdown();
  void CountRefused();
  virtual void AnswerRejectedValue(httplib::Response& res) = 0;
  virtual std::string MalformedBody() const { return "{\"result\": [unterminated"; }
  virtual void AnswerThrottled(httplib::Response& res, const std::string& retry_after) const;
  bool Pending() const;

  FakeZones* zones_;

 private:
  std::unique_ptr<testsupport::HTTPTestServer> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Fault fault_ = Fault::kNone;
  int fault_times_ = 0;
  std::string retry_after_;
  bool hanging_ = false, released_ = false;
  std::vector<std::string> calls_;
  int refused_ = 0;
};

// Each takes the credentials the fake account accepts.
std::unique_ptr<FakeAPI> NewFakeCloudflare(FakeZones* zones, std::string api_token, std::string zone_token);
std::unique_ptr<FakeAPI> NewFakeAliyun(FakeZones* zones, std::string access_key_id, std::string secret,
                                       std::string security_token);
std::unique_ptr<FakeAPI> NewFakeDNSPod(FakeZones* zones, std::string secret_id, std::string secret_key,
                                       std::string session_token);
std::unique_ptr<FakeAPI> NewFakeHuaweiCloud(FakeZones* zones, std::string access_key, std::string secret_key);
std::unique_ptr<FakeAPI> NewFakeRoute53(FakeZones* zones, std::string access_key, std::string secret_key,
                                        std::string session_token);
// Tokens are issued for assertions signed by `account_key` for `client_email`;
// the DNS paths must name `project`.
std::unique_ptr<FakeAPI> NewFakeGoogleCloud(FakeZones* zones, std::shared_ptr<EVP_PKEY> account_key,
                                            std::string client_email, std::string project);

// A service-account key file for tests, with a fresh RSA key.
struct TestServiceAccount {
  std::shared_ptr<EVP_PKEY> key;
  std::string client_email;
  std::string json;  // the key file's text
};
TestServiceAccount NewTestServiceAccount(const std::string& project_id);

}  // namespace kelpo::dnsprovider::testing
