// Refusals of the SSH factory that happen before any network traffic.
#include "backend/internal/deployment/ssh_factory.h"

#include <gtest/gtest.h>

#include "backend/internal/deployment/testing/map_secrets.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment {
namespace {

const core::Context kCtx = core::Context::Background();

Server MakeServer() {
  Server s;
  s.id = "5f0c1d8e-0000-4000-8000-000000000001";
  s.name = "web-1";
  s.address = "127.0.0.1";
  s.port = 1;  // never reached: every case fails before dialling
  s.username = "deploy";
  s.private_key_ref = "secret://ssh/key";
  s.host_key_fingerprint = "SHA256:abc";
  s.web_server = "nginx";
  return s;
}

TEST(SSHFactoryTest, RefusesBeforeDialling) {
  testsupport::TempDir dir;
  const auto encrypted = testing::GenerateKey(dir.path(), "enc", "-t ed25519 -N 'right'");
  ASSERT_TRUE(encrypted.ok()) << encrypted.status().message();

  testing::MapSecrets secrets;
  SSHFactory factory(&secrets);
  struct Case {
    const char* name;
    secretstore::Values entry;  // stored under the server's reference; empty: none stored
    const char* want;
  } cases[] = {
      {"missing entry", {}, "读取 SSH 私钥失败：记录不存在"},
      {"blank key", {{"private_key", " \n"}}, "SSH 私钥内容不能为空"},
      {"not a key", {{"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"}},
       "解析 SSH 私钥失败：私钥格式或口令无效"},
      {"wrong passphrase", {{"private_key", encrypted->private_key}, {"passphrase", "wrong"}},
       "解析 SSH 私钥失败：私钥格式或口令无效"},
      {"passphrase missing", {{"private_key", encrypted->private_key}}, "解析 SSH 私钥失败：私钥格式或口令无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets.entries.clear();
    if (!c.entry.empty()) secrets.entries["secret://ssh/key"] = c.entry;
    EXPECT_EQ(factory.Connect(kCtx, MakeServer()).status().message(), c.want);
  }

  Server invalid = MakeServer();
  invalid.username = " ";
  EXPECT_EQ(factory.Connect(kCtx, invalid).status().message(), "SSH 用户不能为空");
  EXPECT_EQ(SSHFactory(nullptr).Connect(kCtx, MakeServer()).status().message(), "SSH 敏感信息存储未初始化");
}

}  // namespace
}  // namespace kelpo::deployment
