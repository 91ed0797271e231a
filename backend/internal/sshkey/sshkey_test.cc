/*
 * Checks the key parser and the key service against keys that ssh-keygen generates during the run,
 * so algorithms and fingerprints are compared with an independent implementation. The Keys
 * environment holds one temporary directory for the key files of all tests. The fixture tests run
 * the service on a real secret store with a fake clock, while the last test uses a stub whose
 * operations all fail. Errors are told apart by their Chinese text, so rewording a message in the
 * service or parser breaks expectations here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/text.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/sshkey/parse.h"
#include "backend/internal/sshkey/service.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::sshkey {
namespace {

using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::RunShell;

const core::Context kCtx = core::Context::Background();

// Keys made by ssh-keygen once for the whole suite.
class Keys : public ::testing::Environment {
 public:
  // Static so that tests can call Make without the environment object; valid only between SetUp
  // and TearDown, which GoogleTest runs before the first and after the last test.
  static inline testsupport::TempDir* dir = nullptr;
  // Each name must be new within the run: ssh-keygen asks before it overwrites a file, and with
  // stdin on /dev/null it gets no answer. A failure is recorded, but the path is returned all the
  // same.
  static std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir->Join(name);
    const auto r = RunShell("ssh-keygen -q -C test " + args + " -f " + Quote(path) + " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(r.exit_code, 0) << name;
    return path;
  }
  // "SHA256:..." as ssh-keygen prints it.
  static std::string Fingerprint(const std::string& path) {
    // The output line starts with the key's bit length and then the fingerprint, so the second
    // word is the one returned.
    std::istringstream out(RunShell("ssh-keygen -E sha256 -lf " + Quote(path)).output);
    std::string bits, fp;
    out >> bits >> fp;
    return fp;
  }
  void SetUp() override { dir = new testsupport::TempDir(); }
  void TearDown() override { delete dir; }
};
// Initialising this constant registers the environment before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kKeysEnv = ::testing::AddGlobalTestEnvironment(new Keys);

// Each row makes one key and expects the parser to agree with ssh-keygen about it. The rows vary
// key type, container format and encryption, because each container stores and encrypts the key in
// its own way.
TEST(SshKeyParse, FormatsAndFingerprintsMatchSshKeygen) {
  struct Case {
    const char* name;
    const char* args;
    const char* passphrase;
    const char* algorithm;
  } cases[] = {
      {"ed25519", "-t ed25519 -N ''", "", "ssh-ed25519"},
      {"ecdsa-pem", "-t ecdsa -b 256 -m PEM -N ''", "", "ecdsa-sha2-nistp256"},
      {"rsa-pem", "-t rsa -b 2048 -m PEM -N ''", "", "ssh-rsa"},
      {"rsa-openssh", "-t rsa -b 2048 -N ''", "", "ssh-rsa"},
      {"ecdsa384", "-t ecdsa -b 384 -N ''", "", "ecdsa-sha2-nistp384"},
      {"ed25519-enc", "-t ed25519 -N 's3cret'", "s3cret", "ssh-ed25519"},
      {"rsa-pem-enc", "-t rsa -b 2048 -m PEM -N 's3cret'", "s3cret", "ssh-rsa"},
      {"ecdsa-pkcs8-enc", "-t ecdsa -m PKCS8 -N 's3cret'", "s3cret", "ecdsa-sha2-nistp256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Keys::Make(c.name, c.args);
    const std::string text = ReadAll(path);
    auto info = ParsePrivateKey(text, c.passphrase);
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_EQ(info->algorithm, c.algorithm);
    EXPECT_EQ(info->fingerprint, Keys::Fingerprint(path + ".pub"));
    // The passphrase column also marks whether the row's key is encrypted. For encrypted keys, a
    // missing passphrase and a wrong one must give different messages.
    if (*c.passphrase != '\0') {
      EXPECT_TRUE(IsEncryptedKey(text));
      EXPECT_EQ(ParsePrivateKey(text, "").status().message(), "SSH 私钥已加密，请提供私钥口令");
      EXPECT_EQ(ParsePrivateKey(text, "wrong").status().message(), "SSH 私钥格式或口令无效");
    } else {
      EXPECT_FALSE(IsEncryptedKey(text));
      // A passphrase given for an unencrypted key is an error, not something the parser ignores.
      EXPECT_EQ(ParsePrivateKey(text, "unneeded").status().message(), "SSH 私钥格式或口令无效");
    }
  }
  EXPECT_EQ(ParsePrivateKey("not a key", "").status().message(), "SSH 私钥格式或口令无效");
}

// Members are destroyed in reverse order, so the store goes before the clock and the directory it
// was opened with. Keep it declared last.
class SshKeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = secretstore::Store::Open(tmp.path(), &env);
    ASSERT_TRUE(opened.ok());
    store = std::move(*opened);
  }
  // The service holds plain pointers to the fixture's store and clock, so it must stay within the
  // test body.
  Service MakeService() { return Service(SecretAccess::Of(store.get()), &env); }

  testsupport::TempDir tmp;
  core::FakeEnv env;
  std::unique_ptr<secretstore::Store> store;
};

TEST_F(SshKeyServiceTest, CreateStoresTrimmedKeyAndReturnsMetadataOnly) {
  const std::string path = Keys::Make("svc-ed25519", "-t ed25519 -N ''");
  const std::string key = ReadAll(path);
  Service svc = MakeService();
  // Padding around the name and the key shows that both are trimmed before they are stored.
  auto meta = svc.Create(kCtx, "  deploy  ", "\n\n" + key + "\n\n  ", "");
  ASSERT_TRUE(meta.ok()) << meta.status().message();
  EXPECT_EQ(meta->name, "deploy");
  EXPECT_EQ(meta->reference, "secret://ssh/" + meta->id);
  EXPECT_EQ(meta->id.size(), 36u);
  EXPECT_EQ(meta->fingerprint, Keys::Fingerprint(path + ".pub"));
  EXPECT_EQ(meta->updated_at, env.Now());
  auto entry = store->Get(kCtx, meta->reference);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->at("private_key"), core::TrimSpace(key) + "\n");
  EXPECT_EQ(entry->at("kind"), "ssh_private_key");
  EXPECT_EQ(entry->at("passphrase"), "");
  EXPECT_EQ(entry->at("algorithm"), "ssh-ed25519");

  auto listed = svc.List(kCtx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // Compares every field, updated_at included, so the time Create returns must equal the one the
  // store lists for the entry.
  EXPECT_EQ((*listed)[0], *meta);
  auto validated = svc.ValidateReference(kCtx, " " + meta->reference + " ");
  ASSERT_TRUE(validated.ok()) << validated.status().message();
  // A lookup by reference has no time to report, and JSON then shows the zero time instead of
  // leaving the field out.
  EXPECT_FALSE(validated->updated_at.has_value());
  nlohmann::json j = *validated;
  EXPECT_EQ(j["updated_at"], "0001-01-01T00:00:00Z");

  ASSERT_TRUE(svc.Delete(kCtx, meta->id).ok());
  EXPECT_TRUE(svc.List(kCtx)->empty());
  // A second delete fails in the read that precedes deletion, which is why the message carries the
  // read prefix and not the delete one.
  EXPECT_TRUE(svc.Delete(kCtx, meta->id).message().starts_with("读取 SSH 私钥失败：敏感信息引用不存在："));
}

TEST_F(SshKeyServiceTest, InputLimits) {
  const std::string key = ReadAll(Keys::Make("limits", "-t ed25519 -N ''"));
  std::string chinese128;
  for (int i = 0; i < 128; ++i) chinese128 += "键";
  Service svc = MakeService();
  EXPECT_TRUE(svc.Create(kCtx, chinese128, key, "").ok()) << "128 characters, 384 bytes";
  EXPECT_EQ(svc.Create(kCtx, chinese128 + "键", key, "").status().message(), "SSH 私钥名称不能超过 128 个字符");
  EXPECT_EQ(svc.Create(kCtx, " ", key, "").status().message(), "SSH 私钥名称不能为空");
  EXPECT_EQ(svc.Create(kCtx, "n", " \n", "").status().message(), "SSH 私钥内容不能为空");
  // One byte over the limit of 1048576. The size check precedes parsing, so this text, which is no
  // key at all, still gets the size message.
  EXPECT_EQ(svc.Create(kCtx, "n", std::string(1048577, 'k'), "").status().message(), "SSH 私钥内容不能超过 1048576 字节");
  EXPECT_EQ(svc.Create(kCtx, "n", key, std::string(4097, 'p')).status().message(), "SSH 私钥口令不能超过 4096 字节");
  EXPECT_EQ(svc.Create(kCtx, "n", "garbage", "").status().message(), "SSH 私钥格式或口令无效");
  // Of the creates above, only the one with the 128-character name succeeded, hence a single
  // entry.
  EXPECT_EQ(store->List(kCtx, "")->size(), 1u) << "failed creates store nothing";

  // All four store pointers are null here, and Create must report that before it touches any of
  // them.
  Service unwired(SecretAccess{});
  EXPECT_EQ(unwired.Create(kCtx, "n", key, "").status().message(), "SSH 私钥存储未初始化");
}

TEST_F(SshKeyServiceTest, ReferencesAndForeignEntries) {
  Service svc = MakeService();
  // Three separate checks: a wrong prefix, a right prefix with an empty ID, and an ID containing a
  // slash.
  EXPECT_EQ(svc.ValidateReference(kCtx, "secret://dns/cloudflare/abc").status().message(), "SSH 私钥引用格式无效");
  EXPECT_EQ(svc.ValidateReference(kCtx, "secret://ssh/").status().message(), "SSH 私钥 ID 无效");
  EXPECT_EQ(svc.Delete(kCtx, "a/b").message(), "SSH 私钥 ID 无效");

  // Written straight to the store, past the service, to plant an entry of another kind under the
  // SSH prefix. It stays there, so List would keep failing for the rest of this test.
  ASSERT_TRUE(store->Put(kCtx, "secret://ssh/x", {{"kind", "other"}, {"private_key", "k"}}).ok());
  EXPECT_EQ(svc.List(kCtx).status().message(), "敏感信息引用不是有效的 SSH 私钥");
  EXPECT_EQ(svc.Delete(kCtx, "x").message(), "敏感信息引用不是有效的 SSH 私钥");

  // An entry whose stored passphrase no longer opens the key fails the re-check only.
  const std::string enc = ReadAll(Keys::Make("enc", "-t ed25519 -N 'pw'"));
  auto meta = svc.Create(kCtx, "enc", enc, "pw");
  ASSERT_TRUE(meta.ok()) << meta.status().message();
  auto entry = *store->Get(kCtx, meta->reference);
  // Algorithm and fingerprint remain in the entry, so a plain read would take them as stored.
  // ValidateReference parses regardless and finds the key locked.
  entry["passphrase"] = "";
  ASSERT_TRUE(store->Put(kCtx, meta->reference, entry).ok());
  EXPECT_EQ(svc.ValidateReference(kCtx, meta->reference).status().message(), "SSH 私钥已加密，请提供私钥口令");
}

// A store whose writes fail, for the wrapping of store errors.
class FailingStore : public secretstore::Putter, public secretstore::Getter, public secretstore::Lister,
                     public secretstore::Deleter {
 public:
  core::Status Put(const core::Context&, const std::string&, const secretstore::Values&) override {
    return core::Status::Error("disk full");
  }
  core::Result<secretstore::Values> Get(const core::Context&, const std::string&) override {
    return core::Status::Error("unreadable");
  }
  core::Result<std::vector<secretstore::Metadata>> List(const core::Context&, std::string_view) override {
    return core::Status::Error("unreadable");
  }
  core::Status Delete(const core::Context&, const std::string&) override { return core::Status::Error("denied"); }
};

TEST(SshKeyServiceErrors, StoreFailuresAreWrapped) {
  FailingStore failing;
  Service svc(SecretAccess::Of(&failing));
  // The key must be genuine, since Create parses before it writes; with garbage the test would see
  // a parse error and never reach Put.
  const std::string key = ReadAll(Keys::Make("fail", "-t ed25519 -N ''"));
  EXPECT_EQ(svc.Create(kCtx, "n", key, "").status().message(), "保存 SSH 私钥失败：disk full");
  EXPECT_EQ(svc.List(kCtx).status().message(), "列出 SSH 私钥失败：unreadable");
  EXPECT_EQ(svc.ValidateReference(kCtx, "secret://ssh/abc").status().message(), "读取 SSH 私钥失败：unreadable");
}

}  // namespace
}  // namespace kelpo::sshkey
