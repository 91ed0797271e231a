// The DNS providers' API answers: the first input byte picks the provider
// (each of them, and the CNAME delegation in front of one), the rest are its
// API's answers to a Present and then a CleanUp of the challenge record.
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "backend/internal/acme/jws.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/dnsprovider/factory.h"
#include "fuzz/replay_http.h"

namespace {

namespace dns = kelpo::dnsprovider;
namespace core = kelpo::core;

// Generates a real RSA key, so that the private_key field holds PEM text that can be parsed rather
// than a placeholder.
std::string ServiceAccountJSON() {
  const core::EvpKeyPtr key = kelpo::acme::GenerateRSAKey(2048).value();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  // The pointer leads into the BIO's own buffer, which need not end in a null byte: the text has
  // to be copied by length while bio is still alive.
  const long n = BIO_get_mem_data(bio.get(), &pem);
  return nlohmann::json{{"type", "service_account"},
                        {"project_id", "fuzz-project"},
                        {"private_key_id", "k1"},
                        {"private_key", std::string(pem, n)},
                        {"client_email", "dns@fuzz-project.iam.gserviceaccount.com"}}
      .dump();
}

// One entry the first input byte can select. The id may occur more than once, with credentials
// that lead to different settings of the same provider.
struct Choice {
  std::string id;
  dns::Credentials credentials;
};

// The order is part of the input format: the first byte modulo the nine entries picks one, so byte
// 10 means index 1, aliyun. Adding, removing or moving an entry changes which provider existing
// corpus inputs exercise.
std::vector<Choice> Choices() {
  const dns::Credentials keys{{"access_key_id", "AKIDEXAMPLE"}, {"secret_access_key", "c2VjcmV0"}};
  return {
      {"cloudflare", {{"api_token", "token"}}},
      {"aliyun", {{"access_key_id", "LTAI"}, {"access_key_secret", "secret"}}},
      {"dnspod", {{"secret_id", "AKID"}, {"secret_key", "secret"}}},
      {"tencentcloud", {{"secret_id", "AKID"}, {"secret_key", "secret"}, {"region", "ap-guangzhou"}}},
      {"huaweicloud", {{"access_key_id", "AK"}, {"secret_access_key", "SK"}, {"region", "cn-north-4"}}},
      {"route53", {{"access_key_id", "AKID"}, {"secret_access_key", "secret"}, {"region", "us-east-1"}}},
      {"route53",
       {{"access_key_id", "AKID"}, {"secret_access_key", "secret"}, {"region", "cn-north-1"},
        {"hosted_zone_id", "Z1"}}},
      {"googlecloud", {{"service_account_json", ServiceAccountJSON()}, {"project", "fuzz-project"}}},
      {"cname",
       {{"delegated_domain", "acme-validation.example.net"},
        {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", R"({"api_token":"token"})"}}},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, since generating an RSA key for each input would slow the fuzzing
  // greatly.
  static const std::vector<Choice> choices = Choices();
  // Without this, data[0] would be read out of bounds and size - 1 would wrap round to a huge
  // length.
  if (size == 0) return 0;
  const Choice& choice = choices[data[0] % choices.size()];
  kelpo::fuzz::ReplayHTTP http(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  core::FakeEnv env;
  const dns::ChallengeProviderFactory factory(&http, &env, dns::Endpoints{});
  // The replay, clock, factory and provider are made anew for each input, so a run depends on its
  // own bytes and can be reproduced.
  auto provider = factory.Create(choice.id, choice.credentials);
  if (!provider.ok()) __builtin_trap();  // the credentials above are complete
  const auto ctx = core::Context::Background();
  core::Status status = (*provider)->Present(ctx, "www.example.com", "token", "token.thumbprint");
  // CleanUp runs only after a Present that succeeded, with the same arguments and the same http
  // object, so an input must first carry answers that satisfy Present. The status then holds the
  // result of the last call made.
  if (status.ok()) status = (*provider)->CleanUp(ctx, "www.example.com", "token", "token.thumbprint");
  // For writing corpus entries: shows where a conversation stops.
  if (std::getenv("KELPO_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "%s: %s\n", choice.id.c_str(), status.message().c_str());
  }
  return 0;
}
