#include "backend/internal/acme/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::acme {
namespace {

using ::testing::HasSubstr;

class AccountRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = secretstore::Store::Open(dir_.Join("config"));
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(*store);
    repo_ = std::make_unique<AccountRepository>(AccountSecretStore::Of(store_.get()));
  }
  secretstore::Values Entry(const std::string& env) {
    return store_->Get(ctx_, "secret://acme/letsencrypt/" + env).value();
  }

  testsupport::TempDir dir_;
  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<secretstore::Store> store_;
  std::unique_ptr<AccountRepository> repo_;
};

TEST_F(AccountRepositoryTest, FirstUseCreatesP256AccountAndSaveAddsRegistration) {
  auto user = repo_->LoadOrCreate(ctx_, "staging", " ops@example.com ");
  ASSERT_TRUE(user.ok()) << user.status().message();
  EXPECT_EQ(user->GetEmail(), "ops@example.com");
  EXPECT_FALSE(user->GetRegistration());
  EXPECT_EQ(*JWSAlgorithm(user->GetPrivateKey()), "ES256");
  auto entry = Entry("staging");
  EXPECT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry["email"], "ops@example.com");
  EXPECT_THAT(entry["private_key"], HasSubstr("-----BEGIN PRIVATE KEY-----"));

  user->registration = Registration{
      "https://ca.test/acct/7",
      {{"status", "valid"}, {"contact", {"mailto:ops@example.com"}}, {"orders", ""}, {"key", {{"kty", "EC"}}}}};
  ASSERT_TRUE(repo_->Save(ctx_, "staging", &*user).ok());
  auto stored = nlohmann::json::parse(Entry("staging")["registration"]);
  EXPECT_EQ(stored, (nlohmann::json{{"status", "valid"},
                                    {"contact", {"mailto:ops@example.com"}},
                                    {"accountURL", "https://ca.test/acct/7"}}));

  // Reloading keeps key and registration; a new e-mail replaces the stored one only in memory.
  auto again = repo_->LoadOrCreate(ctx_, "staging", "new@example.com");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*JWKThumbprint(again->GetPrivateKey()), *JWKThumbprint(user->GetPrivateKey()));
  EXPECT_EQ(again->GetEmail(), "new@example.com");
  ASSERT_TRUE(again->GetRegistration());
  EXPECT_EQ(again->GetRegistration()->account_url, "https://ca.test/acct/7");
  EXPECT_EQ(repo_->LoadOrCreate(ctx_, "staging", "  ")->GetEmail(), "ops@example.com");
  EXPECT_FALSE(store_->Has(ctx_, "secret://acme/letsencrypt/production").value());
}

TEST_F(AccountRepositoryTest, EnvironmentNames) {
  struct Case {
    std::string input;
    std::string want;  // reference or error message
  };
  const Case cases[] = {
      {" Production ", "secret://acme/letsencrypt/production"},
      {"STAGING", "secret://acme/letsencrypt/staging"},
      {" Dev ", "ACME 环境无效：dev"},
      {"", "ACME 环境无效："},
  };
  for (const Case& c : cases) {
    auto ref = AccountReference(c.input);
    EXPECT_EQ(ref.ok() ? *ref : ref.status().message(), c.want) << c.input;
  }
  EXPECT_EQ(repo_->LoadOrCreate(ctx_, "dev", "").status().message(), "ACME 环境无效：dev");
  ASSERT_TRUE(repo_->LoadOrCreate(ctx_, " Production ", "").ok());
  EXPECT_TRUE(store_->Has(ctx_, "secret://acme/letsencrypt/production").value());
}

TEST_F(AccountRepositoryTest, StoredKeyFormats) {
  auto rsa = GenerateRSAKey(2048).value();
  auto ec = GenerateP256Key().value();
  auto pem = [](EVP_PKEY* key, bool traditional) {
    core::BioPtr bio(BIO_new(BIO_s_mem()));
    if (traditional) {
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  };
  struct Case {
    const char* name;
    std::string private_key;
    std::string want;  // algorithm or error message
  };
  const Case cases[] = {
      {"pkcs1-rsa", pem(rsa.get(), true), "RS256"},
      {"pkcs8-rsa", pem(rsa.get(), false), "RS256"},
      {"sec1-ec", pem(ec.get(), true), "ES256"},
      {"pkcs8-ec", "junk before\n" + pem(ec.get(), false), "ES256"},
      {"not-pem", "not a key", "解析 ACME 账户私钥失败：未找到 PEM 格式的私钥"},
      {"garbage-block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "解析 ACME 账户私钥失败：无法识别的私钥格式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Put(ctx_, "secret://acme/letsencrypt/staging", {{"private_key", c.private_key}}).ok());
    auto user = repo_->LoadOrCreate(ctx_, "staging", "");
    EXPECT_EQ(user.ok() ? *JWSAlgorithm(user->GetPrivateKey()) : user.status().message(), c.want);
  }
  ASSERT_TRUE(store_->Put(ctx_, "secret://acme/letsencrypt/staging",
                          {{"private_key", pem(ec.get(), false)}, {"registration", "{oops"}})
                  .ok());
  EXPECT_THAT(repo_->LoadOrCreate(ctx_, "staging", "").status().message(), HasSubstr("解析 ACME 注册状态失败："));
}

TEST(AccountRepositoryErrorsTest, MissingStoreOrKey) {
  AccountRepository repo({});
  auto ctx = core::Context::Background();
  EXPECT_EQ(repo.LoadOrCreate(ctx, "staging", "").status().message(), "ACME 账户存储未初始化");
  AccountUser user;
  EXPECT_EQ(repo.Save(ctx, "staging", &user).message(), "ACME 账户存储未初始化");
  secretstore::Store unopened;
  AccountRepository with_store(AccountSecretStore::Of(&unopened));
  EXPECT_EQ(with_store.Save(ctx, "staging", &user).message(), "ACME 账户私钥未配置");
  EXPECT_EQ(with_store.Save(ctx, "staging", nullptr).message(), "ACME 账户私钥未配置");
  EXPECT_THAT(with_store.LoadOrCreate(ctx, "staging", "").status().message(), HasSubstr("检查 ACME 账户失败："));
}

}  // namespace
}  // namespace kelpo::acme
