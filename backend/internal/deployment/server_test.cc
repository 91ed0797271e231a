/*
 * Checks normalisation, the validation messages, path resolution and the JSON form of server
 * records. Most tests start from Valid(), change a field or two and compare exact results or
 * messages. No connection is made; the code under test works on values alone.
 */
#include "backend/internal/deployment/server.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelpo::deployment {
namespace {

// Passes Validate although port, paths and commands are unset, because Normalize fills them in.
// Tests can thus break one rule at a time.
Server Valid() {
  Server s;
  s.id = "5f0c1d8e-0000-4000-8000-000000000001";
  s.name = "web-1";
  s.address = "web1.example.com";
  s.username = "deploy";
  s.private_key_ref = "secret://ssh/key";
  s.host_key_fingerprint = "SHA256:abc";
  s.web_server = "nginx";
  return s;
}

TEST(ServerTest, Normalize) {
  Server s = Valid();
  s.web_server = "  NGINX ";
  s.name = "  web-1 ";
  const Server n = s.Normalize();
  EXPECT_EQ(n.port, 22);
  EXPECT_EQ(n.web_server, "nginx");
  EXPECT_EQ(n.name, "web-1");
  EXPECT_EQ(n.validation_command, (std::vector<std::string>{"nginx", "-t"}));
  EXPECT_EQ(n.reload_command, (std::vector<std::string>{"nginx", "-s", "reload"}));
  EXPECT_EQ(n.certificate_path, kDefaultCertificatePath);
  EXPECT_EQ(s.port, 0);  // the receiver is unchanged
  // Validate normalises its own copy, so the untidy record passes as it is.
  EXPECT_TRUE(s.Validate().ok());
  EXPECT_EQ(DefaultReloadCommand(" Caddy "), (std::vector<std::string>{"caddy", "reload"}));
  EXPECT_TRUE(DefaultValidationCommand("custom").empty());
}

TEST(ServerTest, ValidationRules) {
  struct Case {
    std::function<void(Server&)> edit;
    const char* want;  // "" = valid
  } cases[] = {
      {[](Server& s) { s.address = "2001:db8::1"; }, ""},
      {[](Server& s) { s.address = "192.0.2.10"; }, ""},
      {[](Server& s) { s.id = " "; }, "服务器 ID 不能为空"},
      {[](Server& s) { s.name = ""; }, "服务器名称不能为空"},
      {[](Server& s) { s.address = "web 1"; }, "服务器地址无效"},
      {[](Server& s) { s.address = "web/1"; }, "服务器地址无效"},
      {[](Server& s) { s.port = 65536; }, "SSH 端口无效"},
      {[](Server& s) { s.port = -1; }, "SSH 端口无效"},
      {[](Server& s) { s.username = ""; }, "SSH 用户不能为空"},
      {[](Server& s) { s.private_key_ref = ""; }, "SSH 私钥引用不能为空"},
      {[](Server& s) { s.host_key_fingerprint = ""; }, "SSH 主机指纹不能为空"},
      {[](Server& s) { s.certificate_path = "/x/{host}/cert.pem"; }, "远程证书路径包含不支持的占位符：{host}"},
      {[](Server& s) { s.private_key_path = "keys/key.pem"; }, "远程私钥路径必须是绝对路径"},
      {[](Server& s) { s.private_key_path = "C:\\ssl\\key.pem"; }, "远程私钥路径必须是绝对路径"},
      {[](Server& s) { s.certificate_chain_path = "/ssl/{domain}/{certificate_type}/cert.pem"; },
       "远程证书、完整证书链和私钥不能使用相同路径"},
      {[](Server& s) { s.web_server = "iis"; }, "网站服务类型无效：iis"},
      {[](Server& s) { s.web_server = ""; }, "网站服务类型无效："},
      {[](Server& s) { s.web_server = "custom"; }, "配置校验命令不能为空"},
      {[](Server& s) { s.web_server = "custom"; s.validation_command = {"check"}; }, "reload命令不能为空"},
      {[](Server& s) { s.reload_command = {"systemctl", " ", "nginx"}; }, "reload命令参数无效"},
      {[](Server& s) { s.reload_command = {"nginx", "-s\nreload"}; }, "reload命令参数无效"},
  };
  // Validate reports the first broken rule only, so each row breaks one that is reached before any
  // other. A valid record gives an empty message.
  for (const Case& c : cases) {
    Server s = Valid();
    c.edit(s);
    EXPECT_EQ(s.Validate().message(), c.want);
  }
}

TEST(ServerTest, ResolvePaths) {
  Server s = Valid();
  // Covers trimming, lower-casing and removal of "*." in the domain, and lower-casing of the type.
  ASSERT_TRUE(ResolveServerPaths(" *.Example.COM ", "Wildcard", &s).ok());
  EXPECT_EQ(s.certificate_path, "/ssl/example.com/wildcard/cert.pem");
  EXPECT_EQ(s.certificate_chain_path, "/ssl/example.com/wildcard/fullchain.pem");
  EXPECT_EQ(s.private_key_path, "/ssl/example.com/wildcard/key.pem");

  Server t = Valid();
  // Cleaning resolves ".." before the result is stored, so this path leaves /ssl.
  t.certificate_path = "/ssl/../etc/x.pem";
  t.private_key_path = "\\etc\\ssl\\{domain}.key";
  // The chain path is left at its default, which differs from both paths set above.
  ASSERT_TRUE(ResolveServerPaths("a.example.com", "single", &t).ok());
  EXPECT_EQ(t.certificate_path, "/etc/x.pem");
  EXPECT_EQ(t.private_key_path, "/etc/ssl/a.example.com.key");

  // In turn: nothing left after "*.", a separator inside the name, and a parent reference.
  for (const char* domain : {"*.", "a/b.example.com", ".."}) {
    Server u = Valid();
    const Server before = u;
    // rfind with position 0 is a prefix test; the message goes on with the refused directory name.
    EXPECT_EQ(ResolveServerPaths(domain, "single", &u).message().rfind("域名无法用于远程路径：", 0), 0u) << domain;
    // A failed call must not even leave normalised fields behind.
    EXPECT_EQ(u, before);
  }
  Server v = Valid();
  EXPECT_EQ(ResolveServerPaths("a.example.com", "multi", &v).message(), "证书类型无法用于远程路径：multi");
}

TEST(ServerTest, RemotePath) {
  EXPECT_EQ(RemotePath(" //a/./b/../c/ "), "/a/c");
  // ".." at the root stays at the root.
  EXPECT_EQ(RemotePath("/../.."), "/");
  // An empty path cleans to ".", which sets it apart from the "" given for forbidden characters.
  EXPECT_EQ(RemotePath(""), ".");
  EXPECT_EQ(RemotePath("/a\nb"), "");
  // The explicit length keeps the NUL and the "b" after it in the string.
  EXPECT_EQ(RemotePath(std::string("/a\0b", 4)), "");
}

TEST(ServerTest, JsonLeavesOutEmptyCommands) {
  Server s = Valid();
  s.web_server = "custom";
  const nlohmann::json j = s;
  // Writing JSON adds no default commands; they appear only after Normalize, as checked below.
  EXPECT_FALSE(j.contains("reload_command"));
  EXPECT_EQ(j.at("port"), 0);
  const nlohmann::json n = Valid().Normalize();
  EXPECT_EQ(n.at("reload_command"), nlohmann::json({"nginx", "-s", "reload"}));
}

}  // namespace
}  // namespace kelpo::deployment
