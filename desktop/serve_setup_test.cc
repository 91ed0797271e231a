// First-run setup and the super-administrator password reset through the
// real program: the wizard's DNS test against the Cloudflare-wire API and
// challtestsrv, the management certificate from Pebble, the host firewall
// driven through a stand-in `ufw` first on PATH, and `kelpo admin
// reset-password` opening a window that the reset page then uses.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

// Sent by SetupRequest and used for the owner sign-ins; the first test also searches the saved
// configuration for it, where it must not appear in plain text.
constexpr char kSetupPassword[] = "Setup-pass1";

// A `ufw` that reports an active firewall and answers "allow" with the exit
// code in its directory's allow-exit file; every call is logged.
class FakeUFW {
 public:
  // The script reads allow-exit afresh on each "allow", so a test can turn the firewall from
  // failing to working while the server that calls it keeps running.
  FakeUFW() {
    testsupport::WriteAll(dir_.Join("ufw"),
                          "#!/bin/sh\necho \"$*\" >> " + dir_.Join("calls") +
                              "\ncase \"$1\" in\n  status) echo 'Status: active'; exit 0 ;;\n"
                              "  allow) exit $(cat " + dir_.Join("allow-exit") + ") ;;\nesac\nexit 0\n");
    ::chmod(dir_.Join("ufw").c_str(), 0755);
    // "allow" succeeds until a test says otherwise.
    SetAllowExit(0);
  }
  void SetAllowExit(int code) { testsupport::WriteAll(dir_.Join("allow-exit"), std::to_string(code) + "\n"); }
  // One line per call with its arguments, oldest first: `ufw allow 8080/tcp` is logged as "allow
  // 8080/tcp".
  std::string Calls() const { return testsupport::ReadAll(dir_.Join("calls")); }
  // PATH with this directory first.
  std::string Path() const { return dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""); }

 private:
  testsupport::TempDir dir_;
};

// Takes the credential reference and verification token from a TestDNS reply, so the API token
// itself is not sent again. TestDNS has to have succeeded first, and both must name the same test
// domain.
Json SetupRequest(const Reply& tested, int port) {
  return {{"admin_username", "owner"},
          {"admin_email", "Owner@Example.com"},
          {"admin_password", kSetupPassword},
          {"server_port", port},
          {"dns_provider", "cloudflare"},
          {"dns_credential_ref", tested.body["credential_ref"]},
          {"dns_verification_token", tested.body["verification_token"]},
          {"dns_test_domain", "kelpo.example.com"},
          {"web_hostname", "kelpo.example.com"},
          {"https_mode", "direct"}};
}

// The first step of the wizard. The reply's credential_ref and verification_token are what
// SetupRequest passes on.
Reply TestDNS(Client& client) {
  return client.Do("POST", "/api/v1/setup/dns/test",
                   {{"provider", "cloudflare"},
                    {"test_domain", "kelpo.example.com"},
                    {"credentials", {{"api_token", kDNSToken}}}});
}

// Both attempts go to one server process, so the failed one must also leave the running program
// able to take the wizard again.
TEST_F(ServeAPITest, SetupWizardFailsCleanlyThenCompletes) {
  FakeUFW ufw;
  ufw.SetAllowExit(1);
  auto serve = StartOn(base_.path(), {{"PATH", ufw.Path()}});
  Client local(serve->port());
  // The server is started on the same base directory, so these defaults tell the test where to
  // look for its files on disk.
  const config::Config defaults = config::Default(base_.path());
  const std::string config_file = defaults.paths.config + "/kelpo.json";
  const std::string secrets_file = defaults.paths.config + "/secrets.json";

  Reply status = local.Do("GET", "/api/v1/setup/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["initialized"], false);
  EXPECT_EQ(status.body["phase"], "configuration_required");

  // The firewall step fails: no credential, no certificate, no configuration change.
  Reply tested = TestDNS(local);
  ASSERT_EQ(tested.status, 200) << tested.raw << Log();
  const std::string first_ref = tested.body["credential_ref"];
  // Read after the DNS test, so the comparison below covers only what the setup request itself
  // changes.
  const std::string config_before = testsupport::ReadAll(config_file);
  Reply failed = local.Do("POST", "/api/v1/setup", SetupRequest(tested, serve->port()));
  EXPECT_EQ(failed.status, 500) << failed.raw << Log();
  EXPECT_EQ(ErrorOf(failed), "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序");
  EXPECT_NE(ufw.Calls().find("allow " + std::to_string(serve->port()) + "/tcp"), std::string::npos) << ufw.Calls();
  EXPECT_EQ(testsupport::ReadAll(config_file), config_before);
  EXPECT_EQ(testsupport::ReadAll(secrets_file).find(first_ref), std::string::npos);
  for (const std::string& entry : testsupport::ListTree(defaults.paths.certificate)) {
    EXPECT_TRUE(entry.ends_with("/")) << "left behind: " << entry;  // directories only, no certificate file
  }
  // No account is usable yet: a sign-in before setup is done gets 409, not the 401 that a wrong
  // password gets on a server already set up.
  EXPECT_EQ(local.Login("owner", kSetupPassword).status, 409);

  // With the firewall working the same wizard completes.
  ufw.SetAllowExit(0);
  // Gets a fresh reference and token rather than reusing those of the failed attempt.
  tested = TestDNS(local);
  ASSERT_EQ(tested.status, 200) << tested.raw;
  Reply applied = local.Do("POST", "/api/v1/setup", SetupRequest(tested, serve->port()));
  ASSERT_EQ(applied.status, 200) << applied.raw << Log();
  EXPECT_EQ(applied.body["initialized"], true);
  EXPECT_EQ(applied.body["status"]["firewall"]["backend"], "ufw");
  EXPECT_EQ(applied.body["status"]["firewall"]["created"], true);

  const std::string saved = testsupport::ReadAll(config_file);
  const Json cfg = Json::parse(saved);
  EXPECT_EQ(cfg["setup_ready"], true) << saved;
  EXPECT_EQ(saved.find(kDNSToken), std::string::npos);
  EXPECT_EQ(saved.find(kSetupPassword), std::string::npos);
  // Reads the file back through the program's own loader, then follows the certificate path and
  // credential reference it holds to the files they point to.
  const config::Config loaded = config::Load(config_file).value();
  EXPECT_NE(testsupport::ReadAll(loaded.server.tls_cert).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(testsupport::ReadAll(secrets_file).find(loaded.dns.credential_ref), std::string::npos);

  EXPECT_EQ(local.Login("owner@example.com", kSetupPassword).status, 200);
  EXPECT_EQ(local.Do("GET", "/api/v1/domains").status, 200);
  Reply again = local.Do("POST", "/api/v1/setup", SetupRequest(tested, serve->port()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "初始化已经完成，不能重复提交");
}

// Without a restart after setup: an issue uses the configured DNS
// credential, a renewal run issues a new domain, and the renewal scheduler
// runs in the background (a policy change wakes it).
TEST_F(ServeAPITest, CompletedSetupReachesTheRunningServices) {
  // Left at its default exit code 0, so setup gets past the firewall step.
  FakeUFW ufw;
  auto serve = StartOn(base_.path(), {{"PATH", ufw.Path()}});
  Client local(serve->port());
  Reply tested = TestDNS(local);
  ASSERT_EQ(tested.status, 200) << tested.raw << Log();
  ASSERT_EQ(local.Do("POST", "/api/v1/setup", SetupRequest(tested, serve->port())).status, 200) << Log();
  ASSERT_EQ(local.Login("owner", kSetupPassword).status, 200);
  // The auto_renew flag decides what the renewal run below picks up: first.example.com has it off
  // and renewed.example.com has it on, so exactly one domain is selected.
  auto add = [&](const std::string& name, bool auto_renew) {
    Reply created = local.Do("POST", "/api/v1/domains", {{"name", name},
                                                         {"certificate_type", "single"},
                                                         {"dns_provider", "cloudflare"},
                                                         {"auto_renew", auto_renew}});
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body.value("id", "");
  };
  // Returns "" both for an unknown id and for a domain without an expiry date, so a non-empty
  // result means that a certificate has been recorded.
  auto expiry = [&](const std::string& id) {
    const Reply listed = local.Do("GET", "/api/v1/domains");
    for (const Json& d : listed.body["items"]) {
      if (d["id"] == id) return d.value("expires_at", "");
    }
    return std::string();
  };

  // The certificate is saved; only the HTTPS check of the public name fails.
  const std::string issued = add("first.example.com", false);
  Reply issue = local.Do("POST", "/api/v1/domains/" + issued + "/issue");
  EXPECT_FALSE(issue.body["certificate"]["saved"].value("fullchain_path", "").empty()) << issue.raw << Log();

  const std::string renewed = add("renewed.example.com", true);
  Reply run = local.Do("POST", "/api/v1/renewal/run");
  ASSERT_EQ(run.status, 200) << run.raw;
  EXPECT_EQ(run.body["report"]["selected"], 1) << run.raw;
  // This message says that the DNS provider or credential reference is not configured. Finding it
  // would mean that the renewal service still worked with the settings from before setup.
  EXPECT_EQ(run.raw.find("DNS Provider 或凭据引用未配置"), std::string::npos) << run.raw;
  EXPECT_FALSE(expiry(renewed).empty()) << run.raw << Log();

  // A new domain waits for the next background run; changing the policy
  // wakes the loop, which only runs once setup has started it.
  const std::string background = add("background.example.com", true);
  ASSERT_EQ(local.Do("PUT", "/api/v1/settings", {{"acme", {{"renewal_threshold_days", 7}}}}).status, 200);
  // The background run has no reply to wait for, so the domain list is polled every 200 ms until
  // an expiry date appears or two minutes pass.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (expiry(background).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(expiry(background).empty()) << Log();
}

// The value of `name` in a Set-Cookie header ("" when absent).
std::string CookieValue(const std::string& set_cookie, const std::string& name) {
  const size_t at = set_cookie.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  // With "kelpo_reset_csrf=ab; Path=/" the name has 16 characters, so start is 17, the semicolon
  // is at 19 and the value is "ab". Without a semicolon, find returns npos and substr stops at the
  // end of the header.
  return set_cookie.substr(start, set_cookie.find(';', start) - start);
}

// Percent-encodes every byte except letters, digits, '-', '_' and '.', so a space becomes %20 and
// '<' becomes %3C. The unsigned type keeps bytes above 127 valid for isalnum.
std::string FormEscape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating null; a byte never needs more than two
      // digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(ServeAPITest, AdminCommandOpensAResetWindowTheResetPageUses) {
  auto serve = StartSeeded();
  // Signed in before the reset so that the test can later see this session end.
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  httplib::Client page("127.0.0.1", serve->port());
  EXPECT_EQ(page.Get("/reset")->status, 404);  // no window open

  // The admin command is a separate process and finds the running server's data through this
  // variable, which it inherits.
  testsupport::ScopedEnv base_env("KELPO_DESKTOP_BASE_DIR", base_.path());
  const std::string out = log_.Join("admin.out");
  // The command keeps running while its window is open, so its output goes to a file that the test
  // can read meanwhile.
  auto tool = std::make_unique<testsupport::Process>(
      std::vector<std::string>{KELPO_BINARY, "admin", "reset-password"}, out);
  std::smatch code;
  const std::regex code_line("一次性校验码：([A-Z0-9]+)");
  // The match refers into this string, so it lives outside the loop and stays untouched until the
  // code has been copied out.
  std::string printed;
  // Up to 200 tries 50 ms apart, about ten seconds.
  for (int i = 0; i < 200; ++i) {
    printed = testsupport::ReadAll(out);
    if (std::regex_search(printed, code, code_line)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(code.empty()) << printed;
  const std::string one_time_code = code[1];

  auto shown = page.Get("/reset");
  ASSERT_EQ(shown->status, 200);
  const std::string csrf = CookieValue(shown->get_header_value("Set-Cookie"), "kelpo_reset_csrf");
  ASSERT_EQ(csrf.size(), 64u);
  EXPECT_NE(shown->body.find("超级管理员密码重置"), std::string::npos);

  const std::string origin = "http://127.0.0.1:" + std::to_string(serve->port());
  // The token from the cookie goes back twice, here and as the csrf_token form field, together
  // with the page's own origin.
  const httplib::Headers headers{{"Cookie", "kelpo_reset_csrf=" + csrf}, {"Origin", origin}};
  // Everything but the reset code is valid, so the 400 is about the code alone. The extra field x
  // carries markup that the error page must not echo.
  auto wrong = page.Post("/reset", headers,
                         "csrf_token=" + csrf + "&reset_code=WRONGCODE&new_password=New-pass12&confirm_password="
                         "New-pass12&x=" + FormEscape("<script>alert(1)</script>"),
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(wrong->body.find("重置校验失败，请检查一次性校验码"), std::string::npos);
  EXPECT_EQ(wrong->body.find("<script>"), std::string::npos);

  // The same token still works after the failed try, and the code is accepted with a blank on each
  // side, sent as %20.
  auto done = page.Post("/reset", headers,
                        "csrf_token=" + csrf + "&reset_code=" + FormEscape(" " + one_time_code + " ") +
                            "&new_password=New-pass12&confirm_password=New-pass12",
                        "application/x-www-form-urlencoded");
  ASSERT_EQ(done->status, 200) << done->body << Log();
  EXPECT_NE(done->body.find("密码重置成功"), std::string::npos);
  // The super administrator's sessions ended; the new password signs in; the window is closed.
  EXPECT_EQ(root.Do("GET", "/api/v1/domains").status, 401);
  Client again(serve->port());
  EXPECT_EQ(again.Login("keeper", kAdminPassword).status, 401);
  EXPECT_EQ(again.Login("keeper", "New-pass12").status, 200);
  EXPECT_EQ(page.Get("/reset")->status, 404);

  ::kill(tool->pid(), SIGINT);
  // The interrupted command prints its closing message before it ends, so the output file is
  // polled again for up to about ten seconds.
  for (int i = 0; i < 200 && testsupport::ReadAll(out).find("密码重置入口已关闭") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(testsupport::ReadAll(out).find("密码重置入口已关闭"), std::string::npos) << testsupport::ReadAll(out);
}

}  // namespace
}  // namespace kelpo::desktop::testing
