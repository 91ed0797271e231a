// A whole issuance against a CA whose every answer comes from the input: the
// directory, nonces, the account, the order, its authorizations and
// challenges, problem documents, Retry-After, finalization and the chain with
// its alternates. The clock is fake, so polling costs no time.
#include <cstddef>
#include <cstdint>

#include "backend/internal/acme/client.h"
#include "backend/internal/acme/jws.h"
#include "backend/internal/core/fake_env.h"
#include "fuzz/replay_http.h"

namespace {

namespace acme = kelpo::acme;
namespace core = kelpo::core;

// Publishes nothing; remembers the value so the resolver can show it at once.
class RecordingProvider : public acme::ChallengeProvider {
 public:
  core::Status Present(const core::Context&, const std::string&, const std::string&,
                       const std::string& key_auth) override {
    value = acme::DNS01Value(key_auth);
    return core::Status();
  }
  core::Status CleanUp(const core::Context&, const std::string&, const std::string&, const std::string&) override {
    return core::Status();
  }
  std::string value;
};

class ShowingResolver : public acme::TXTResolver {
 public:
  explicit ShowingResolver(const RecordingProvider* provider) : provider_(provider) {}
  core::Result<std::vector<std::string>> LookupTXT(const core::Context&, const std::string&) override {
    return std::vector<std::string>{provider_->value};
  }

 private:
  const RecordingProvider* provider_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::EvpKeyPtr key = acme::GenerateP256Key().value();
  kelpo::fuzz::ReplayHTTP http(std::string_view(reinterpret_cast<const char*>(data), size), "replay-nonce",
                               "nonce-");
  core::FakeEnv env;
  RecordingProvider provider;
  ShowingResolver resolver(&provider);
  acme::ClientOptions options;
  options.directory_url = "https://ca.test/dir";
  acme::Client client(options, &http, &env, &resolver, key.get());
  const auto ctx = core::Context::Background();
  if (!client.Connect(ctx).ok()) return 0;
  auto registration = client.Register(ctx, "ops@example.com");
  if (!registration.ok()) return 0;
  (void)client.Obtain(ctx, {"example.com", "*.example.com"}, &provider, "ISRG Root X1");
  return 0;
}
