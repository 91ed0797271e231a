/*
 * Runs an HTTPS proxy whose handlers share one State. The constructor first asks Pebble for its
 * directory to learn the order and nonce paths, then starts the server with routes for the
 * directory, renewal information and new orders, plus a catch-all that forwards. Handlers reach
 * Pebble through Forward and copy its answer back with Relay. Test code scripts answers and reads
 * recordings through setters and getters that take the same mutex as the handlers.
 */
#include "backend/internal/acme/scripted_front.h"

#include <nlohmann/json.hpp>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::acme::testing {
namespace {

constexpr char kRenewalInfoPath[] = "/renewal-info";

// Headers the proxy's own HTTP stacks set for each hop.
bool HopByHop(const std::string& name) {
  // Header names are case-insensitive in HTTP, so the comparison is made in lower case.
  const std::string lower = core::ToLower(name);
  for (const char* h : {"content-length", "transfer-encoding", "connection", "host", "keep-alive",
                        "content-encoding", "accept-encoding"}) {
    if (lower == h) return true;
  }
  return false;
}

// Decodes the payload member of a JWS in flattened JSON form. Parsing runs with exceptions off, so
// malformed JSON yields a discarded value that fails is_object(). Every failure returns an empty
// object, which lets callers use contains() and value() without checking the type first.
nlohmann::json JWSPayload(const std::string& body) {
  const nlohmann::json jws = nlohmann::json::parse(body, nullptr, false);
  if (!jws.is_object() || !jws.contains("payload") || !jws["payload"].is_string()) return nlohmann::json::object();
  auto payload = core::Base64URLDecode(jws["payload"].get<std::string>());
  if (!payload.ok()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

struct ScriptedACMEFront::State {
  const PebbleServers* pebble;
  std::map<std::string, std::string> profiles;
  bool offer_ari;
  std::string new_order_path, new_nonce_path;

  // Guards the members below it. Those above are filled in by the constructor before the server
  // starts and are then read without a lock. The mutex is not recursive and Forward takes it
  // through Host(), so Forward and FreshNonce must not be called while it is held.
  mutable std::mutex mu;
  std::string host;  // the front's host:port, as clients address it (Pebble's own until it listens)
  std::map<std::string, ScriptedWindow> windows;
  std::optional<ScriptedWindow> default_window;
  int refuse_replaces = 0;
  std::vector<SeenOrder> orders;
  std::vector<std::string> queries;

  httplib::Result Forward(const httplib::Request& in) const {
    httplib::SSLClient client("127.0.0.1", pebble->ACMEPort());
    client.set_ca_cert_path(pebble->TLSCertFile().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Request out;
    out.method = in.method;
    // The target keeps the query string, which path lacks. Requests built here, as in FreshNonce,
    // set only path.
    out.path = in.target.empty() ? in.path : in.target;
    for (const auto& [name, value] : in.headers) {
      if (!HopByHop(name)) out.headers.emplace(name, value);
    }
    // The incoming Host was dropped by the loop above, so this adds the only one.
    out.headers.emplace("Host", Host());
    out.body = in.body;
    return client.send(out);
  }

  std::string Host() const {
    std::lock_guard<std::mutex> lock(mu);
    return host;
  }

  // Copies an answer to the client, or gives 502 when no response arrived at all. Content-Type is
  // held back from the header loop because set_content sets it. Repeated headers survive, since
  // emplace adds to a multimap.
  static void Relay(const httplib::Result& from, httplib::Response& res) {
    if (!from) {
      res.status = 502;
      return;
    }
    res.status = from->status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : from->headers) {
      if (core::ToLower(name) == "content-type") {
        type = value;
      } else if (!HopByHop(name)) {
        res.headers.emplace(name, value);
      }
    }
    res.set_content(from->body, type);
  }

  // Gets a nonce that Pebble itself issued, or an empty string when the request fails.
  std::string FreshNonce() const {
    httplib::Request head;
    head.method = "HEAD";
    head.path = new_nonce_path;
    auto r = Forward(head);
    return r ? r->get_header_value("Replay-Nonce") : std::string();
  }

  void Directory(const httplib::Request& req, httplib::Response& res) const {
    auto from = Forward(req);
    // An answer that is not a 200 with a JSON object goes back as it came, so clients see Pebble's
    // own failure.
    if (!from || from->status != 200) return Relay(from, res);
    nlohmann::json dir = nlohmann::json::parse(from->body, nullptr, false);
    if (!dir.is_object()) return Relay(from, res);
    if (offer_ari) dir["renewalInfo"] = "https://" + Host() + kRenewalInfoPath;
    // Indexing creates "meta" when it is absent and keeps its other members when it is present.
    if (!profiles.empty()) dir["meta"]["profiles"] = profiles;
    res.status = 200;
    res.set_content(dir.dump(), "application/json");
  }

  void RenewalInfo(const httplib::Request& req, httplib::Response& res) {
    // Skips the prefix and the slash after it: the prefix has 13 characters, so
    // "/renewal-info/abc" is cut at 14 and leaves "abc".
    const std::string cert_id = req.path.substr(std::string(kRenewalInfoPath).size() + 1);
    std::optional<ScriptedWindow> window;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the lookup, so queries answered with 404 are listed too.
      queries.push_back(cert_id);
      if (auto it = windows.find(cert_id); it != windows.end()) {
        window = it->second;
      } else {
        window = default_window;
      }
    }
    if (!window) {
      res.status = 404;
      res.set_content(R"({"type":"urn:ietf:params:acme:error:malformed","detail":"unknown certificate"})",
                      "application/problem+json");
      return;
    }
    nlohmann::json body{{"suggestedWindow",
                         {{"start", core::FormatRFC3339(window->start)}, {"end", core::FormatRFC3339(window->end)}}}};
    if (!window->explanation_url.empty()) body["explanationURL"] = window->explanation_url;
    // Tests for presence, not value, so a scripted 0 is still sent.
    if (window->retry_after_secs) res.set_header("Retry-After", std::to_string(*window->retry_after_secs));
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  }

  // Notes what the order asks for, then either refuses it here or forwards it. Members of the
  // wrong JSON type are treated as absent.
  void NewOrder(const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json payload = JWSPayload(req.body);
    SeenOrder seen;
    for (const auto& id : payload.value("identifiers", nlohmann::json::array())) {
      if (id.is_object() && id.contains("value") && id["value"].is_string()) seen.names.push_back(id["value"]);
    }
    if (payload.contains("replaces") && payload["replaces"].is_string()) seen.replaces = payload["replaces"];
    if (payload.contains("profile") && payload["profile"].is_string()) seen.profile = payload["profile"];
    {
      std::lock_guard<std::mutex> lock(mu);
      // The check and the decrement share one lock, so concurrent orders cannot both use the last
      // refusal. After RefuseReplaces(1), the first order with "replaces" gets 409 and the next is
      // forwarded; orders without it leave the count alone.
      seen.refused = !seen.replaces.empty() && refuse_replaces > 0;
      if (seen.refused) {
        --refuse_replaces;
        orders.push_back(seen);
      }
    }
    if (!seen.refused) {
      auto from = Forward(req);
      // Only orders Pebble created count (it also rejects a share of nonces).
      if (from && from->status == 201) {
        std::lock_guard<std::mutex> lock(mu);
        orders.push_back(seen);
      }
      return Relay(from, res);
    }
    res.status = 409;
    // The refused request never reached Pebble, so there is no answer to take a nonce from. An
    // ACME client needs one for its next signed request, hence the separate fetch, made after the
    // lock is released.
    res.set_header("Replay-Nonce", FreshNonce());
    res.set_content(R"({"type":"urn:ietf:params:acme:error:alreadyReplaced","detail":"certificate already replaced"})",
                    "application/problem+json");
  }
};

std::map<std::string, std::string> ScriptedACMEFront::DefaultProfiles() {
  return {{"classic", "The same profile you're accustomed to"},
          {"shortlived", "A short-lived certificate of about six days"},
          {"tlsserver", "A 45-day certificate for TLS servers"}};
}

ScriptedACMEFront::ScriptedACMEFront(const PebbleServers* pebble, std::map<std::string, std::string> profiles,
                                     bool offer_ari)
    : state_(std::make_unique<State>()) {
  state_->pebble = pebble;
  state_->profiles = std::move(profiles);
  state_->offer_ari = offer_ari;
  State* s = state_.get();
  // Pebble's own paths of the two endpoints the front steps into.
  {
    httplib::Request dir_req;
    dir_req.method = "GET";
    dir_req.path = "/dir";
    // Forward sends this as Host, so it must be set before the directory request below.
    s->host = "127.0.0.1:" + std::to_string(pebble->ACMEPort());
    auto dir = s->Forward(dir_req);
    const nlohmann::json j = dir ? nlohmann::json::parse(dir->body, nullptr, false) : nlohmann::json();
    auto path_of = [&](const char* key) {
      if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::string();
      const std::string url = j[key];
      const size_t slash = url.find('/', url.find("://") + 3);
      return slash == std::string::npos ? std::string() : url.substr(slash);
    };
    s->new_order_path = path_of("newOrder");
    s->new_nonce_path = path_of("newNonce");
  }
  // Serves with Pebble's own certificate and key, so a client that trusts that certificate file
  // accepts the front as well. Handlers hold the raw State pointer; state_ is declared before
  // server_ and is therefore destroyed after it.
  server_ = std::make_unique<testsupport::HTTPTestServer>(
      pebble->TLSCertFile(), pebble->TLSKeyFile(), [s](httplib::Server& server) {
        server.Get("/dir", [s](const httplib::Request& req, httplib::Response& res) { s->Directory(req, res); });
        server.Get(R"(/renewal-info/([A-Za-z0-9_.\-]+))",
                   [s](const httplib::Request& req, httplib::Response& res) { s->RenewalInfo(req, res); });
        // Without a path from the directory, orders fall through to the catch-all and are
        // forwarded unrecorded.
        if (!s->new_order_path.empty()) {
          server.Post(s->new_order_path,
                      [s](const httplib::Request& req, httplib::Response& res) { s->NewOrder(req, res); });
        }
        auto forward = [s](const httplib::Request& req, httplib::Response& res) { State::Relay(s->Forward(req), res); };
        // Registered last because httplib takes the first matching route. Its Get routes also
        // serve HEAD requests.
        server.Get(R"(/.*)", forward);
        server.Post(R"(/.*)", forward);
      });
  // The port is known only once the server exists, and handlers may already be reading host by
  // then, so the write needs the lock.
  std::lock_guard<std::mutex> lock(s->mu);
  s->host = "127.0.0.1:" + std::to_string(server_->port());
}

// Defined here, where State is complete, as unique_ptr needs the full type to delete it.
ScriptedACMEFront::~ScriptedACMEFront() = default;

std::string ScriptedACMEFront::DirectoryURL() const { return server_->url() + "/dir"; }

void ScriptedACMEFront::SetWindow(const std::string& cert_id, ScriptedWindow window) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->windows[cert_id] = std::move(window);
}

void ScriptedACMEFront::SetDefaultWindow(ScriptedWindow window) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->default_window = std::move(window);
}

void ScriptedACMEFront::RefuseReplaces(int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces whatever is left of an earlier count instead of adding to it; zero stops refusing.
  state_->refuse_replaces = count;
}

std::vector<SeenOrder> ScriptedACMEFront::Orders() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy made under the lock, so the caller's list does not change as more orders
  // arrive.
  return state_->orders;
}

std::vector<std::string> ScriptedACMEFront::RenewalInfoQueries() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queries;
}

}  // namespace kelpo::acme::testing
