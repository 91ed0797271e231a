// The catalogue, the credential check and the factory's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/dnsprovider/delegation.h"
#include "backend/internal/dnsprovider/errors.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/dnsprovider/route53.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"

namespace kelpo::dnsprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CatalogTest, NineEntriesInListingOrderWithTheirForms) {
  std::vector<std::string> ids;
  for (const Descriptor& d : Catalog()) {
    ids.push_back(d.id);
    EXPECT_EQ(d.available, d.id != "other") << d.id;
    EXPECT_FALSE(d.credential_fields.empty()) << d.id;
  }
  EXPECT_THAT(ids, ElementsAre("cloudflare", "aliyun", "dnspod", "cname", "huaweicloud", "tencentcloud", "route53",
                               "googlecloud", "other"));

  const nlohmann::json cloudflare = *GetDescriptor("cloudflare");
  EXPECT_EQ(cloudflare, nlohmann::json::parse(R"({
    "id": "cloudflare", "name": "Cloudflare", "available": true,
    "credential_fields": [
      {"name": "api_token", "label": "DNS API Token", "secret": true, "required": true,
       "placeholder": "需要 Zone:Read 与 DNS:Edit 权限"},
      {"name": "zone_token", "label": "Zone API Token", "secret": true, "required": false,
       "placeholder": "可选；用于拆分 Zone 读取权限"}],
    "description": "使用 API Token 创建并清理 DNS-01 测试记录。"})"));
  // An empty placeholder is left out.
  const nlohmann::json aliyun = *GetDescriptor("aliyun");
  EXPECT_FALSE(aliyun["credential_fields"][0].contains("placeholder"));
  EXPECT_THAT(GetDescriptor("cname")->credential_fields[0].placeholder, StartsWith("例如 "));

  EXPECT_EQ(GetDescriptor("  CloudFlare \t")->id, "cloudflare");
  EXPECT_EQ(GetDescriptor("cloudflare.").status().message(), "未知 DNS 服务商：cloudflare.");
}

TEST(CatalogTest, ValidateCredentialsTrimsAndRefuses) {
  auto cleaned = ValidateCredentials("ALIYUN", {{"access_key_id", " id "}, {"access_key_secret", "s"},
                                                {"security_token", "  "}});
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(*cleaned, (Credentials{{"access_key_id", "id"}, {"access_key_secret", "s"}}));

  struct Case {
    const char* provider;
    Credentials credentials;
    const char* message;
  };
  const Case cases[] = {
      {"aliyun", {{"access_key_id", "id"}, {"access_key_secret", "   "}}, "AccessKey Secret不能为空"},
      {"aliyun", {{"access_key_id", "id"}, {"access_key_secret", "s"}, {"region", "cn"}}, "DNS 凭据字段无效：region"},
      {"aliyun", {{"access_key_id", "id"}, {"access_key_secret", "s"}, {" access_key_id", ""}},
       "DNS 凭据字段无效： access_key_id"},
      {"huaweicloud", {{"access_key_id", "id"}, {"secret_access_key", "s"}}, "区域不能为空"},
      {"other", {}, "服务商标识不能为空"},
      {"nope", {}, "未知 DNS 服务商：nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateCredentials(c.provider, c.credentials).status().message(), c.message) << c.message;
  }
}

TEST(FactoryTest, RefusalsKeepTheirMessagesAndRecognisableCauses) {
  auto http = httpclient::NewClient();
  core::FakeEnv env;
  const ChallengeProviderFactory factory(http.get(), &env, Endpoints());
  const std::string cloudflare_json = R"({"api_token":"tok"})";
  struct Case {
    const char* name;
    const char* provider;
    Credentials credentials;
    std::string message;
    const core::Status* marker;  // null: none of the four
  };
  const Case cases[] = {
      {"unknown", " NoSuch ", {}, "未知 DNS 服务商：nosuch", nullptr},
      {"other, whatever the credentials", "other", {{"provider_name", "x"}, {"config_json", "{}"}},
       "DNS 服务商适配器尚未开放：其他服务商", &ErrProviderUnavailable()},
      {"other, even without them", "OTHER", {}, "DNS 服务商适配器尚未开放：其他服务商", &ErrProviderUnavailable()},
      {"required field", "route53", {{"access_key_id", "a"}, {"secret_access_key", "s"}}, "区域不能为空", nullptr},
      {"region not fit for a host name", "huaweicloud",
       {{"access_key_id", "a"}, {"secret_access_key", "s"}, {"region", "cn.evil.com/x"}},
       "创建华为云 DNS Provider 失败：区域格式无效：cn.evil.com/x", nullptr},
      {"google: not JSON", "googlecloud", {{"service_account_json", "{\"private_key\": oops"}, {"project", "p"}},
       "创建 Google Cloud DNS Provider 失败：服务账号 JSON 格式无效：JSON 第 17 字节处语法错误", nullptr},
      {"google: not an object", "googlecloud", {{"service_account_json", "[1]"}, {"project", "p"}},
       "创建 Google Cloud DNS Provider 失败：服务账号 JSON 格式无效：服务账号 JSON 必须是对象", nullptr},
      {"google: no key", "googlecloud", {{"service_account_json", R"({"client_email":"a@b"})"}, {"project", "p"}},
       "创建 Google Cloud DNS Provider 失败：服务账号凭据无效：缺少 private_key", nullptr},
      {"cname: wildcard domain", "cname",
       {{"delegated_domain", "*.v.example.com"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", cloudflare_json}},
       "CNAME 委派域名无效", &ErrInvalidDelegatedDomain()},
      {"cname: not a domain", "cname",
       {{"delegated_domain", "localhost"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", cloudflare_json}},
       "CNAME 委派域名无效", &ErrInvalidDelegatedDomain()},
      {"cname: no chains", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", " CNAME "},
        {"delegated_credentials_json", cloudflare_json}},
       "CNAME 委派目标 Provider 不可用: cname", &ErrDelegatedProviderUnavailable()},
      {"cname: target cannot write", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "other"},
        {"delegated_credentials_json", cloudflare_json}},
       "CNAME 委派目标 Provider 不可用: other", &ErrDelegatedProviderUnavailable()},
      {"cname: null credentials", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", "null"}},
       "CNAME 委派凭据无效", &ErrInvalidDelegatedCredentials()},
      {"cname: broken credentials", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", R"({"api_token": "sec)"}},
       "CNAME 委派凭据无效: JSON 第 19 字节处语法错误", &ErrInvalidDelegatedCredentials()},
      {"cname: credential not text", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", R"({"api_token": 5})"}},
       "CNAME 委派凭据无效: 字段 api_token 的值必须是字符串", &ErrInvalidDelegatedCredentials()},
      {"cname: target's own check", "cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "cloudflare"},
        {"delegated_credentials_json", R"({"zone_token":"z"})"}},
       "CNAME 委派目标 Provider 不可用: DNS API Token不能为空", &ErrDelegatedProviderUnavailable()},
  };
  const core::Status* markers[] = {&ErrProviderUnavailable(), &ErrInvalidDelegatedDomain(),
                                   &ErrInvalidDelegatedCredentials(), &ErrDelegatedProviderUnavailable()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = factory.Create(c.provider, c.credentials);
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(provider.status().message(), c.message);
    for (const core::Status* marker : markers) {
      EXPECT_EQ(provider.status().Contains(*marker), marker == c.marker);
    }
  }
}

TEST(FactoryTest, BuildsEveryAvailableProviderAndChecksItsEndpoint) {
  auto http = httpclient::NewClient();
  core::FakeEnv env;
  const testing::TestServiceAccount account = testing::NewTestServiceAccount("p");
  const std::map<std::string, Credentials> good = {
      {"cloudflare", {{"api_token", "t"}}},
      {"aliyun", {{"access_key_id", "a"}, {"access_key_secret", "s"}}},
      {"dnspod", {{"secret_id", "a"}, {"secret_key", "s"}}},
      {"tencentcloud", {{"secret_id", "a"}, {"secret_key", "s"}, {"region", "ap-beijing"}}},
      {"huaweicloud", {{"access_key_id", "a"}, {"secret_access_key", "s"}, {"region", "cn-north-4"}}},
      {"route53", {{"access_key_id", "a"}, {"secret_access_key", "s"}, {"region", "cn-north-1"}}},
      {"googlecloud", {{"service_account_json", account.json}, {"project", "p"}}},
      {"cname",
       {{"delegated_domain", "v.example.com"}, {"delegated_provider", "aliyun"},
        {"delegated_credentials_json", R"({"access_key_id":"a","access_key_secret":"s"})"}}},
  };
  for (const auto& [id, credentials] : good) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ChallengeProviderFactory(http.get(), &env, Endpoints()).Create(id, credentials).ok());
    // A base URL that is not http(s) keeps the client from being built.
    Endpoints broken;
    broken.cloudflare = broken.aliyun = broken.dnspod = broken.huaweicloud = broken.route53 = broken.googlecloud =
        "ftp://user:pass@example.com/";
    auto refused = ChallengeProviderFactory(http.get(), &env, broken).Create(id, credentials);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.status().message(), HasSubstr("API 地址无效：ftp://example.com/"));
    EXPECT_THAT(refused.status().message(), ::testing::Not(HasSubstr("pass")));
  }
  EXPECT_EQ(Route53PartitionOf("cn-north-1").signing_region, "cn-northwest-1");
  EXPECT_EQ(Route53PartitionOf("us-gov-east-1").endpoint, "https://route53.us-gov.amazonaws.com");
  EXPECT_EQ(Route53PartitionOf("eu-west-1").signing_region, "us-east-1");
}

// A target that records what it was asked.
class RecordingProvider : public acme::ChallengeProvider {
 public:
  core::Status Present(const core::Context&, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    calls->push_back("present " + domain + " " + token + " " + key_auth);
    return core::Status::OK();
  }
  core::Status CleanUp(const core::Context&, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override {
    calls->push_back("cleanup " + domain + " " + token + " " + key_auth);
    return core::Status::Error("清理失败");
  }
  std::vector<std::string>* calls;
};

TEST(DelegationTest, TheTargetWorksOnTheDelegatedDomain) {
  std::vector<std::string> calls;
  auto target = std::make_unique<RecordingProvider>();
  target->calls = &calls;
  auto provider = NewDelegationProvider("v.example.net", std::move(target));
  ASSERT_TRUE(provider.ok());
  const core::Context ctx = core::Context::Background();
  EXPECT_TRUE((*provider)->Present(ctx, "www.example.com", "tok", "tok.key").ok());
  EXPECT_EQ((*provider)->CleanUp(ctx, "www.example.com", "tok", "tok.key").message(), "清理失败");
  EXPECT_THAT(calls, ElementsAre("present v.example.net tok tok.key", "cleanup v.example.net tok tok.key"));

  EXPECT_TRUE(NewDelegationProvider("", std::make_unique<RecordingProvider>()).status().Contains(ErrInvalidDelegatedDomain()));
  EXPECT_TRUE(NewDelegationProvider("v.example.net", nullptr).status().Contains(ErrDelegatedProviderUnavailable()));
}

}  // namespace
}  // namespace kelpo::dnsprovider
