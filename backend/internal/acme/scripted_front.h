// A scripted ACME front for tests: an HTTPS proxy before Pebble that adds
// renewal information (RFC 9773) and profiles to the directory, answers
// renewal-information requests with the windows a test sets, records what
// each new order asked for, can refuse orders that name a replaced
// certificate, and forwards everything else to Pebble unchanged. Pebble builds
// its URLs from the Host it is sent, so the forwarded requests carry the
// front's own and every URL an answer names leads back through the front.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/core/env.h"
#include "backend/internal/testsupport/http_server.h"

namespace kelpo::acme::testing {

struct ScriptedWindow {
  core::TimePoint start;
  core::TimePoint end;
  std::string explanation_url;
  std::optional<int> retry_after_secs;  // absent: no Retry-After header
};

struct SeenOrder {
  std::vector<std::string> names;
  std::string replaces;  // empty when the order named none
  std::string profile;
  bool refused = false;  // answered alreadyReplaced by the front
};

class ScriptedACMEFront {
 public:
  // `profiles` (name → description) go into the directory's meta.profiles;
  // with `offer_ari` false the directory lists no renewalInfo.
  explicit ScriptedACMEFront(const PebbleServers* pebble,
                             std::map<std::string, std::string> profiles = DefaultProfiles(), bool offer_ari = true);
  ~ScriptedACMEFront();
  ScriptedACMEFront(const ScriptedACMEFront&) = delete;
  ScriptedACMEFront& operator=(const ScriptedACMEFront&) = delete;

  static std::map<std::string, std::string> DefaultProfiles();

  std::string DirectoryURL() const;
  // The window answered for `cert_id`; a certificate without one of its own
  // gets the default window, and with no default a 404.
  void SetWindow(const std::string& cert_id, ScriptedWindow window);
  void SetDefaultWindow(ScriptedWindow window);
  // The next `count` orders that name a certificate they replace are
  // refused with alreadyReplaced (409).
  void RefuseReplaces(int count);

  // Orders Pebble created and orders the front refused, in order.
  std::vector<SeenOrder> Orders() const;
  std::vector<std::string> RenewalInfoQueries() const;  // certificate IDs, in order

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<testsupport::HTTPTestServer> server_;
};

}  // namespace kelpo::acme::testing
