// Deployment server and domain link endpoints over SQLite, with a real SSH
// key service behind the key reference check.
#include <gtest/gtest.h>

#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;

// Runs the endpoints with one real stored SSH key, so that requests get past the key reference
// check unless a case breaks it on purpose. ServerBody gives the smallest valid request, and the
// tests change single fields of it.
class ServerEndpointsTest : public testing::EndpointTest {
 protected:
  // The order matters: the base fixture is set up first, then the key is created to obtain its
  // reference, and last the server is started with the key service among its dependencies.
  void SetUp() override {
    EndpointTest::SetUp();
    sshkey::Service* keys = KeyService();
    ASSERT_NE(keys, nullptr);
    // The reference is made by the service and not written by hand, so ValidateReference can find
    // the key behind it.
    auto meta = keys->Create(ctx_, "deploy", NewPrivateKey("id_deploy"), "");
    ASSERT_TRUE(meta.ok()) << meta.status().message();
    key_ref_ = meta->reference;
    Start([keys](Dependencies& d) { d.ssh_keys = keys; });
  }

  // Holds just the six required fields. Port, paths and commands are left out so that tests can
  // see the defaults being filled in.
  Json ServerBody(const std::string& name) const {
    return {{"name", name},
            {"address", "10.0.0.5"},
            {"username", "deploy"},
            {"private_key_ref", key_ref_},
            {"host_key_fingerprint", "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"},
            {"web_server", "nginx"}};
  }
  // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. On
  // failure it returns an empty ID, and the body is parsed for an ID only after a 201.
  std::string CreateServer(const std::string& name) {
    Response res = Do("POST", "/api/v1/servers", ServerBody(name).dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.status == 201 ? Body(res)["id"].get<std::string>() : "";
  }

  // Set in SetUp and read by ServerBody, so bodies can be built only after SetUp has succeeded.
  std::string key_ref_;
};

TEST_F(ServerEndpointsTest, CreateFillsDefaultsAndReplaceResetsOmittedFields) {
  // With no servers stored, items must be an empty array, not null or absent.
  EXPECT_EQ(Body(Do("GET", "/api/v1/servers")), (Json{{"items", Json::array()}}));
  Json body = ServerBody("web1");
  // Differs from the nginx default on purpose, so that the later replacement can show it being
  // reset.
  body["reload_command"] = {"systemctl", "reload", "nginx-custom"};
  Response created = Do("POST", "/api/v1/servers", body.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json s = Body(created);
  // The request named no port or paths; these values come from the defaults.
  EXPECT_EQ(s["port"], 22);
  EXPECT_EQ(s["certificate_path"], deployment::kDefaultCertificatePath);
  EXPECT_EQ(s["private_key_path"], deployment::kDefaultPrivateKeyPath);
  EXPECT_EQ(s["reload_command"], Json::array({"systemctl", "reload", "nginx-custom"}));
  const std::string id = s["id"];
  // The create answer is built in memory, so comparing it with a read shows that the stored record
  // is the same.
  EXPECT_EQ(Body(Do("GET", "/api/v1/servers/" + id)), s);

  // PUT replaces the whole record: the omitted reload command takes the
  // web server's default again; created_at stays.
  Json replacement = ServerBody("web1-renamed");
  // The replacement gives a port but no reload command, covering one field that is set and one
  // that falls back.
  replacement["port"] = 2222;
  Response updated = Do("PUT", "/api/v1/servers/" + id, replacement.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  const Json u = Body(updated);
  EXPECT_EQ(u["name"], "web1-renamed");
  EXPECT_EQ(u["port"], 2222);
  EXPECT_EQ(u["reload_command"], Json(deployment::DefaultReloadCommand("nginx")));
  EXPECT_EQ(u["created_at"], s["created_at"]);
  // Comparing the whole record catches any field that the update answered with but did not store.
  EXPECT_EQ(Body(Do("GET", "/api/v1/servers/" + id)), u);
  // Still one server: PUT changed the record in place and did not add a second.
  EXPECT_EQ(Body(Do("GET", "/api/v1/servers"))["items"].size(), 1u);

  EXPECT_EQ(Do("DELETE", "/api/v1/servers/" + id).status, 204);
  Response gone = Do("GET", "/api/v1/servers/" + id);
  EXPECT_EQ(gone.status, 404);
  // Compares the entire body, so an internal cause added to the answer would fail the test.
  EXPECT_EQ(Body(gone), (Json{{"error", "服务器不存在"}}));
}

// Each row is refused at one of several stages, told apart by the sentence: binding, the SSH key
// check, the lookup by ID, or the repository's validation on saving.
TEST_F(ServerEndpointsTest, BadServerRequests) {
  // Serves as the target of the bad-port update and as the one server expected at the end.
  const std::string existing = CreateServer("web1");
  // Changes a single field of an otherwise valid body. A JSON null removes the key instead of
  // sending null, which is how the missing name row is made.
  auto with = [this](const std::string& key, const Json& value) {
    Json b = ServerBody("web2");
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b.dump();
  };
  // Two values sit on or past a limit: 65537 blanks is one byte over the 65536 body limit, and
  // 70000 is above the highest port, 65535. The bad port passes binding and is refused on saving,
  // hence its different sentence.
  const struct {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"malformed", "POST", "/api/v1/servers", "{", 400, "请求参数无效"},
      {"unknown key", "POST", "/api/v1/servers", with("password", "x"), 400, "请求参数无效"},
      {"wrong type", "POST", "/api/v1/servers", with("port", "22"), 400, "请求参数无效"},
      {"missing name", "POST", "/api/v1/servers", with("name", nullptr), 400, "请求参数无效"},
      {"empty address", "POST", "/api/v1/servers", with("address", ""), 400, "请求参数无效"},
      {"oversized", "POST", "/api/v1/servers", std::string(65537, ' '), 400, "请求参数无效"},
      {"two values", "POST", "/api/v1/servers", ServerBody("a").dump() + "{}", 400, "请求参数无效"},
      {"deleted key", "POST", "/api/v1/servers", with("private_key_ref", "secret://ssh/missing"), 400,
       "SSH 私钥引用无效"},
      {"not a key reference", "POST", "/api/v1/servers", with("private_key_ref", "secret://dns/x"), 400,
       "SSH 私钥引用无效"},
      {"bad address", "POST", "/api/v1/servers", with("address", "bad host;rm"), 400, "保存服务器失败"},
      {"relative remote path", "POST", "/api/v1/servers", with("certificate_path", "ssl/cert.pem"), 400,
       "保存服务器失败"},
      {"unknown server", "PUT", "/api/v1/servers/missing", with("name", "web3"), 404, "服务器不存在"},
      {"update to a bad port", "PUT", "/api/v1/servers/" + existing, with("port", 70000), 400, "更新服务器失败"},
      {"read unknown", "GET", "/api/v1/servers/missing", "", 404, "服务器不存在"},
      {"delete unknown", "DELETE", "/api/v1/servers/missing", "", 404, "服务器不存在"},
  };
  for (const auto& c : cases) {
    Response res = Do(c.method, c.target, c.body);
    // The case name is printed on failure, since all rows share this line.
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
  }
  // Only the server created at the start remains, so none of the refused POSTs stored anything.
  EXPECT_EQ(Body(Do("GET", "/api/v1/servers"))["items"].size(), 1u);
}

// Follows the links of one domain through linking, refused changes, deletion of a linked server
// and clearing.
TEST_F(ServerEndpointsTest, DomainLinks) {
  const std::string domain = CreateDomain("shop.example.com");
  const std::string a = CreateServer("web-a");
  const std::string b = CreateServer("web-b");
  const std::string target = "/api/v1/domains/" + domain + "/servers";
  EXPECT_EQ(Body(Do("GET", target)), (Json{{"items", Json::array()}}));

  // Sent as b, a so that the order check below cannot pass by simply echoing the request.
  Response linked = Do("PUT", target, Json{{"server_ids", {b, a}}}.dump());
  ASSERT_EQ(linked.status, 200) << linked.body;
  ASSERT_EQ(Body(linked)["items"].size(), 2u);
  EXPECT_EQ(Body(linked)["items"][0]["id"], a);  // by name
  // The answer to a replacement must match what a later read returns.
  EXPECT_EQ(Body(Do("GET", target)), Body(linked));

  // The unknown domain row sends a plain {} and still gets 404, since the domain is looked up
  // before the body is bound. The unknown server row mixes a valid ID with a bad one, so accepting
  // only the valid half would show up in the count below.
  const struct {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown server", "PUT", target, Json{{"server_ids", {a, "nope"}}}.dump(), 400, "保存域名部署服务器失败"},
      {"wrong type", "PUT", target, R"({"server_ids":"x"})", 400, "请求参数无效"},
      {"unknown key", "PUT", target, R"({"servers":[]})", 400, "请求参数无效"},
      {"unknown domain", "PUT", "/api/v1/domains/missing/servers", "{}", 404, "域名不存在"},
      {"unknown domain list", "GET", "/api/v1/domains/missing/servers", "", 404, "域名不存在"},
  };
  for (const auto& c : cases) {
    Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
  }
  // A refused replacement changes nothing; deleting a server drops its link.
  EXPECT_EQ(Body(Do("GET", target))["items"].size(), 2u);
  // The deleted server leaves the list without a new PUT, taking the count from two to one.
  EXPECT_EQ(Do("DELETE", "/api/v1/servers/" + a).status, 204);
  EXPECT_EQ(Body(Do("GET", target))["items"].size(), 1u);
  // An empty list is a valid replacement that removes the remaining link.
  EXPECT_EQ(Body(Do("PUT", target, R"({"server_ids":[]})")), (Json{{"items", Json::array()}}));
}

// Starts the server again without the two repositories. The routes must still exist and answer
// 501, not 404.
TEST_F(ServerEndpointsTest, AnswersWithoutRepositories) {
  Start([](Dependencies& d) {
    d.servers = nullptr;
    d.domains = nullptr;
  });
  // Both repositories are absent, yet the domain targets name the domain interface, which fixes
  // the order in which the handlers check them.
  const struct {
    std::string method, target, error;
  } cases[] = {
      {"GET", "/api/v1/servers", "服务器管理接口尚未配置"},
      {"POST", "/api/v1/servers", "服务器管理接口尚未配置"},
      {"GET", "/api/v1/servers/x", "服务器管理接口尚未配置"},
      {"PUT", "/api/v1/servers/x", "服务器管理接口尚未配置"},
      {"DELETE", "/api/v1/servers/x", "服务器管理接口尚未配置"},
      {"GET", "/api/v1/domains/x/servers", "域名管理接口尚未配置"},
      {"PUT", "/api/v1/domains/x/servers", "域名管理接口尚未配置"},
  };
  for (const auto& c : cases) {
    // Every request carries {}, which would fail as a server body; getting 501 shows that the
    // repository check comes before binding.
    Response res = Do(c.method, c.target, "{}");
    EXPECT_EQ(res.status, 501) << c.method << " " << c.target;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}}));
  }
}

}  // namespace
}  // namespace kelpo::httpapi
