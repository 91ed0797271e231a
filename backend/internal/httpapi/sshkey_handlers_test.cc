// SSH key endpoints over a real secret store and server repository.
#include <gtest/gtest.h>

#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;

// Each test starts with a key service already wired into the endpoints; the last one starts again
// without it to reach the 501 answers.
class SSHKeyEndpointsTest : public testing::EndpointTest {
 protected:
  // The base SetUp has to run before KeyService and Start. A failed assertion here is fatal, so
  // the test body does not run with a null service.
  void SetUp() override {
    EndpointTest::SetUp();
    sshkey::Service* keys = KeyService();
    ASSERT_NE(keys, nullptr);
    Start([keys](Dependencies& d) { d.ssh_keys = keys; });
  }
};

TEST_F(SSHKeyEndpointsTest, UploadListAndDeleteShowMetadataOnly) {
  // An empty store must list as an empty array, not as null or a missing field.
  EXPECT_EQ(Body(Do("GET", "/api/v1/ssh-keys")), (Json{{"items", Json::array()}}));
  const std::string key = NewPrivateKey("id_enc", "s3cret-phrase");
  // The passphrase sent here is the one the key was encrypted with, so the upload has to decrypt
  // it to succeed.
  Response created =
      Do("POST", "/api/v1/ssh-keys", Json{{"name", "deploy"}, {"private_key", key}, {"passphrase", "s3cret-phrase"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json meta = Body(created);
  EXPECT_EQ(meta["name"], "deploy");
  EXPECT_EQ(meta["algorithm"], "ssh-ed25519");
  EXPECT_TRUE(meta["fingerprint"].get<std::string>().starts_with("SHA256:"));
  // Both the creation answer and the list are searched, so a leak of the key text or the
  // passphrase through either one fails the test.
  for (const Response& res : {created, Do("GET", "/api/v1/ssh-keys")}) {
    EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(res.body.find("s3cret-phrase"), std::string::npos);
  }
  ASSERT_EQ(Body(Do("GET", "/api/v1/ssh-keys"))["items"].size(), 1u);

  // In use by a server: refused and kept; free again: deleted once.
  const std::string id = meta["id"];
  deployment::Server s;
  s.id = "srv-1";
  s.name = "web1";
  s.address = "10.0.0.5";
  s.username = "deploy";
  // The server stores the reference from the upload answer, not the identifier. The delete handler
  // rebuilds that same reference from the identifier in the URL, so the 409 below also shows that
  // the two forms agree.
  s.private_key_ref = meta["reference"];
  s.host_key_fingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  s.web_server = "nginx";
  ASSERT_TRUE(servers_->CreateServer(ctx_, s.Normalize()).ok());
  Response in_use = Do("DELETE", "/api/v1/ssh-keys/" + id);
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(Body(in_use), (Json{{"error", "SSH 私钥仍被部署服务器使用"}}));
  EXPECT_EQ(Body(Do("GET", "/api/v1/ssh-keys"))["items"].size(), 1u);

  // Removing the only server that names the key frees it for deletion.
  ASSERT_TRUE(servers_->DeleteServer(ctx_, "srv-1").ok());
  // The encoded spaces around the identifier show that the handler trims it: the padded form still
  // deletes the key, and the plain form then finds nothing and gets 404.
  EXPECT_EQ(Do("DELETE", "/api/v1/ssh-keys/%20" + id + "%20").status, 204);
  Response again = Do("DELETE", "/api/v1/ssh-keys/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again), (Json{{"error", "SSH 私钥不存在"}}));
  EXPECT_EQ(Body(Do("GET", "/api/v1/ssh-keys")), (Json{{"items", Json::array()}}));
}

TEST_F(SSHKeyEndpointsTest, BadRequests) {
  const std::string key = NewPrivateKey("id_plain");
  const std::string encrypted = NewPrivateKey("id_enc", "right");
  // The cases follow the order of the handlers' checks. The first body holds 3145728 key
  // characters against a limit of 2097152. For deletes, "a%5Cb" decodes to a backslash and "%20"
  // trims to nothing, so both stop at the identifier check, while "missing" passes it and the
  // usage check and fails only in the deletion itself.
  const struct {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"3 MiB body", "POST", "/api/v1/ssh-keys",
       Json{{"name", "big"}, {"private_key", std::string(3 * 1048576, 'k')}}.dump(), 413, "SSH 私钥请求内容过大"},
      {"malformed", "POST", "/api/v1/ssh-keys", "{", 400, "请求参数无效"},
      {"unknown key", "POST", "/api/v1/ssh-keys", Json{{"name", "a"}, {"private_key", key}, {"x", 1}}.dump(), 400,
       "请求参数无效"},
      {"wrong type", "POST", "/api/v1/ssh-keys", Json{{"name", 1}, {"private_key", key}}.dump(), 400, "请求参数无效"},
      {"missing name", "POST", "/api/v1/ssh-keys", Json{{"private_key", key}}.dump(), 400, "请求参数无效"},
      {"missing key", "POST", "/api/v1/ssh-keys", Json{{"name", "a"}}.dump(), 400, "请求参数无效"},
      {"not a key", "POST", "/api/v1/ssh-keys", Json{{"name", "a"}, {"private_key", "nope"}}.dump(), 400,
       "SSH 私钥无效"},
      {"wrong passphrase", "POST", "/api/v1/ssh-keys",
       Json{{"name", "a"}, {"private_key", encrypted}, {"passphrase", "wrong"}}.dump(), 400, "SSH 私钥无效"},
      {"path in id", "DELETE", "/api/v1/ssh-keys/a%5Cb", "", 400, "SSH 私钥 ID 无效"},
      {"blank id", "DELETE", "/api/v1/ssh-keys/%20", "", 400, "SSH 私钥 ID 无效"},
      {"unknown id", "DELETE", "/api/v1/ssh-keys/missing", "", 404, "SSH 私钥不存在"},
  };
  for (const auto& c : cases) {
    Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
  }
  // Checked after the loop so that it covers the records of every case, including the refused
  // uploads that carried a real private key.
  EXPECT_FALSE(Logged("BEGIN OPENSSH PRIVATE KEY"));
  // No refused upload may leave an entry behind.
  EXPECT_EQ(Body(Do("GET", "/api/v1/ssh-keys")), (Json{{"items", Json::array()}}));
}

TEST_F(SSHKeyEndpointsTest, AnswersWithoutTheKeyService) {
  // Starting again without a setter leaves the key service unset, in place of the one SetUp
  // supplied.
  Start();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/ssh-keys"}, {"POST", "/api/v1/ssh-keys"}, {"DELETE", "/api/v1/ssh-keys/x"}}) {
    // The body "{}" lacks the required fields, so a 501 for POST also proves that the missing
    // service is noticed before the body is examined.
    Response res = Do(method, target, "{}");
    EXPECT_EQ(res.status, 501) << method;
    EXPECT_EQ(Body(res), (Json{{"error", "SSH 私钥管理接口尚未配置"}}));
  }
}

}  // namespace
}  // namespace kelpo::httpapi
