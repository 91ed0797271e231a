// The real program's window (the `kelpo` executable and its window module)
// on an X server, driven from inside its page as a user would drive it:
// sign-in, a domain added through its dialog, a renewal run, a reload on a
// deep link that stays signed in, a certificate uploaded through the import
// dialog, a session ended on the server side, the companion reset page, the
// own-password dialog, sign-out, and the window's place kept between starts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/text.h"
#include "desktop/serve_fixture.h"
#include "desktop/window_state.h"

namespace kelpo::desktop::testing {
namespace {

constexpr char kNewAdminPassword[] = "Reset-pass9";
constexpr char kChangedPassword[] = "Change-pw7";
constexpr char kOpsPassword[] = "Ops-pass12";
constexpr char kTitle[] = "Kelpo SSL 证书管理";

// An X server of the test's own, so the test can look at the window's title.
class XServer {
 public:
  XServer() {
    for (int n = 90 + ::getpid() % 300, tries = 0; tries < 20; ++n, ++tries) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (testsupport::Exists(socket) || testsupport::Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      process_ = std::make_unique<testsupport::Process>(
          std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
          log_.Join("xvfb.log"));
      for (int i = 0; i < 200 && !testsupport::Exists(socket); ++i) std::this_thread::sleep_for(50ms);
      if (testsupport::Exists(socket)) {
        display_ = ":" + std::to_string(n);
        return;
      }
      process_.reset();
    }
  }
  const std::string& display() const { return display_; }
  // The id of a window whose title is exactly `title`, or "".
  std::string FindWindow(const std::string& title) const {
    return core::TrimSpace(testsupport::RunShell("DISPLAY=" + display_ + " xdotool search --name " +
                                                 testsupport::Quote("^" + title + "$") + " 2>/dev/null")
                               .output);
  }

 private:
  testsupport::TempDir log_;
  std::unique_ptr<testsupport::Process> process_;
  std::string display_;
};

// One run of the window on a base directory with a script of steps.
class WindowRun {
 public:
  // `roots`: the trusted certificates (default: Pebble's, for its directory).
  WindowRun(const std::string& base, const XServer& x, const Peers& peers, const std::vector<Json>& steps,
            const std::string& dir, const std::string& roots = "")
      : report_(dir + "/report.json"), log_(dir + "/window.log") {
    static const std::string driver = testsupport::ReadAll(KELPO_WINDOW_DRIVER_JS);
    Json script{{"report", report_}, {"steps", Json::array()}};
    for (Json step : steps) {
      if (step.contains("eval")) step["eval"] = driver + "\n" + step["eval"].get<std::string>();
      script["steps"].push_back(step);
    }
    testsupport::WriteAll(dir + "/script.json", script.dump());
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"DISPLAY", x.display()},
             {"KELPO_DESKTOP_BASE_DIR", base},
             {"KELPO_DESKTOP_SCRIPT", dir + "/script.json"},
             {"KELPO_ACME_STAGING_DIRECTORY", peers.pebble.DirectoryURL()},
             {"SSL_CERT_FILE", roots.empty() ? peers.pebble.TLSCertFile() : roots},
             {"KELPO_DNS_RESOLVERS", peers.pebble.DNSResolver()},
             {"KELPO_DNS_API_BASE_CLOUDFLARE", peers.cloudflare->url()},
             // Leak checking cannot stop a process that runs JavaScriptCore
             // (its tracer crashes there): the window runs without it.
             {"ASAN_OPTIONS", core::GetEnv("ASAN_OPTIONS").value_or("") + ":detect_leaks=0"}}) {
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
    }
    process_ = std::make_unique<testsupport::Process>(std::vector<std::string>{KELPO_BINARY}, log_);
    while (!env.empty()) env.pop_back();
  }
  // The exit code, or -1 if the window is still open after `timeout`.
  int Wait(std::chrono::seconds timeout) { return process_->Wait(timeout).value_or(-1); }
  // One {"ok", "value"} per step that ran.
  Json Report() const { return Json::parse(testsupport::ReadAll(report_), nullptr, false); }
  std::string Log() const { return testsupport::ReadAll(log_); }

 private:
  std::string report_, log_;
  std::unique_ptr<testsupport::Process> process_;
};

std::string Quoted(const std::string& s) { return Json(s).dump(); }

Json Eval(const std::string& body) { return Json{{"eval", body}, {"timeout_ms", 90000}}; }

class WindowE2ETest : public ServeAPITest {
 protected:
  void SetUp() override {
    ServeAPITest::SetUp();
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
  }
  std::string Sqlite(const std::string& sql) {
    const std::string db = base_.Join("Kelpo/data/kelpo.db");
    return testsupport::RunShell("sqlite3 -cmd '.timeout 10000' " + testsupport::Quote(db) + " " +
                                 testsupport::Quote(sql))
        .output;
  }
  XServer x_;
  testsupport::TempDir run_;
};

TEST_F(WindowE2ETest, SignedInFlowsWorkInTheRealWindow) {
  SeedBase(base_.path(), "");
  const auto cert = certificate::testcerts::MakeChain({"win.example.com"});
  auto leaf = certificate::ParseLeafCertificate(cert.leaf.cert_pem);
  ASSERT_TRUE(leaf.ok());
  const std::string fingerprint = certificate::FingerprintSHA256(leaf->get());

  // The reset window the companion reset page works against.
  testsupport::ScopedEnv base_env("KELPO_DESKTOP_BASE_DIR", base_.path());
  const std::string admin_out = log_.Join("admin.out");
  testsupport::Process admin({KELPO_BINARY, "admin", "reset-password"}, admin_out);
  std::smatch code;
  const std::regex code_line("一次性校验码：([A-Z0-9]+)");
  std::string printed;
  for (int i = 0; i < 400 && !std::regex_search(printed, code, code_line); ++i) {
    std::this_thread::sleep_for(50ms);
    printed = testsupport::ReadAll(admin_out);
  }
  ASSERT_FALSE(code.empty()) << printed;
  const std::string one_time_code = code[1];
  const std::string shots = std::string(KELPO_WINDOW_SHOTS);
  std::filesystem::create_directories(shots);

  const std::vector<Json> steps = {
      // 0: sign in with "remember", typing into the sign-in screen.
      Eval(R"(
        await until(() => location.pathname === '/login' && field('用户名或邮箱'), 'the sign-in screen')
        await fill('用户名或邮箱', 'keeper')
        await fill('密码', )" + Quoted(kAdminPassword) + R"()
        await check('记住登录状态')
        await submitFrom('密码')
        await until(() => heading('证书管理'), 'the dashboard')
        return document.title)"),
      // 1: a domain through the add-domain dialog, seen in the list.
      Eval(R"(
        await click('添加域名')
        const d = await until(() => dialog('添加域名'), 'the add-domain dialog')
        await fill('主域名', 'win.example.com', d)
        await fill('证书密钥类型', 'ec384', d)
        await click('保存', d)
        await until(() => bannerSays('已添加域名 win.example.com'), 'the saved note')
        await click('域名')
        await until(() => document.querySelector('tr[data-domain="win.example.com"]'), 'the domain row')
        // The key type chosen in the dialog is the domain's.
        const saved = (await (await fetch('/api/v1/domains')).json()).items.find(x => x.name === 'win.example.com')
        if (saved.key_type !== 'ec384') throw new Error('key type saved as ' + saved.key_type)
        // A renewal run from its button: a state-changing call with no body.
        await click('立即检查续期')
        await until(() => textOf(document.body).includes('续期检查完成：检查 1 项'), 'the renewal report')
        history.pushState(null, '', '/dashboard')
        return 'added')"),
      {{"snapshot", shots + "/window-dashboard.png"}},
      // 3-4: a reload on the deep link keeps the session and shows the same screen.
      {{"reload", true}},
      Eval(R"(
        await until(() => heading('证书管理'), 'the dashboard after the reload')
        await click('域名')
        await until(() => document.querySelector('tr[data-domain="win.example.com"]'), 'the row after the reload')
        return location.pathname + '|' + document.title)"),
      // 5: certificate files uploaded through the import dialog (a multipart body).
      Eval(R"(
        const row = document.querySelector('tr[data-domain="win.example.com"]')
        await click('导入', row)
        const d = await until(() => dialog('导入证书 · win.example.com'), 'the import dialog')
        await attach('证书文件（PEM）', 'cert.pem', )" + Quoted(cert.leaf.cert_pem) + R"(, d)
        await attach('私钥文件（PEM）', 'key.pem', )" + Quoted(cert.leaf.key_pem) + R"(, d)
        await attach('证书链文件（可选）', 'chain.pem', )" + Quoted(cert.intermediate.cert_pem) + R"(, d)
        await click('导入', d)
        // Nothing serves the public name here, so the check after the import fails; the certificate is saved.
        await until(() => [...d.querySelectorAll('[role=alert]')].some(a => textOf(a).includes('证书导入失败')), 'the import answer', 60000)
        await click('取消', d)
        // The saved certificate checked from its row; the note says it is done.
        await click('校验', document.querySelector('tr[data-domain="win.example.com"]'))
        await until(() => bannerSays('win.example.com 的证书校验已完成'), 'the validation note', 30000)
        const domains = await (await fetch('/api/v1/domains')).json()
        const id = domains.items.find(x => x.name === 'win.example.com').id
        const current = await (await fetch('/api/v1/certificates/' + id)).json()
        return current.saved.fingerprint_sha256)"),
      // 6: an administrator added, then signed in in place of the super administrator.
      Eval(R"(
        const made = await fetch('/api/v1/users', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ username: 'ops', email: 'ops@example.com', password: )" + Quoted(kOpsPassword) + R"(, role: 'admin', status: 'active' }) })
        if (made.status !== 201) throw new Error('creating ops answered ' + made.status + ' ' + await made.text())
        await click('退出登录')
        await until(() => location.pathname === '/login' && field('用户名或邮箱'), 'the sign-in screen')
        await fill('用户名或邮箱', 'ops')
        await fill('密码', )" + Quoted(kOpsPassword) + R"()
        await submitFrom('密码')
        await until(() => heading('证书管理'), 'the dashboard of ops')
        return document.title)"),
      // 7: the test changes ops's password in the database; the next refresh finds the session gone.
      Eval(R"(
        for (let i = 0; i < 600 && location.pathname !== '/login'; i++) {
          const refresh = button('刷新')
          if (refresh) refresh.click()
          await sleep(200)
        }
        await until(() => field('用户名或邮箱'), 'the sign-in screen after the session ended')
        return location.pathname)"),
      // 8: the companion reset page (its form posts with the CSRF cookie), then sign-in with the new password.
      Eval(R"(
        await click('忘记密码')
        await fill('用户名或绑定邮箱', 'keeper')
        await submitFrom('用户名或绑定邮箱')
        await click('前往超级管理员重置入口')
        await fill('一次性校验码', )" + Quoted(one_time_code) + R"()
        await fill('新密码', )" + Quoted(kNewAdminPassword) + R"()
        await fill('确认新密码', )" + Quoted(kNewAdminPassword) + R"()
        await submitFrom('确认新密码')
        await until(() => document.querySelector('[data-testid=reset-done]'), 'the reset outcome')
        await until(() => location.pathname === '/login' && field('用户名或邮箱'), 'the sign-in screen after the reset', 15000)
        await fill('用户名或邮箱', 'keeper')
        await fill('密码', )" + Quoted(kNewAdminPassword) + R"()
        await submitFrom('密码')
        await until(() => heading('证书管理'), 'the dashboard with the new password')
        // The own-password dialog, then sign-in with that password.
        await click('修改密码')
        const d = await until(() => dialog('修改密码'), 'the password dialog')
        await fill('当前密码', )" + Quoted(kNewAdminPassword) + R"(, d)
        await fill('新密码', )" + Quoted(kChangedPassword) + R"(, d)
        await fill('确认新密码', )" + Quoted(kChangedPassword) + R"(, d)
        await submitFrom('确认新密码', d)
        await until(() => location.pathname === '/login' && field('用户名或邮箱'), 'the sign-in screen after the change', 15000)
        await fill('用户名或邮箱', 'keeper')
        await fill('密码', )" + Quoted(kChangedPassword) + R"()
        await submitFrom('密码')
        await until(() => heading('证书管理'), 'the dashboard with the changed password')
        return 'reset'
      )"),
      // 9: sign-out ends the session: the API refuses the next call.
      Eval(R"(
        await click('退出登录')
        await until(() => location.pathname === '/login' && field('用户名或邮箱'), 'the sign-in screen')
        const after = await fetch('/api/v1/domains')
        return location.pathname + '|' + after.status + '|' + document.title)"),
  };
  // The imported chain's root is trusted the way an operator's system store would.
  const std::string roots = run_.Join("roots.pem");
  testsupport::WriteAll(roots, testsupport::ReadAll(peers_->pebble.TLSCertFile()) + cert.root.cert_pem);
  WindowRun window(base_.path(), x_, *peers_, steps, run_.path(), roots);

  // Step 6 puts ops's name into the window title; then ops's password changes elsewhere.
  std::string ops_window;
  for (int i = 0; i < 1200 && ops_window.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    ops_window = x_.FindWindow(std::string(kTitle) + " - ops");
  }
  EXPECT_FALSE(ops_window.empty()) << "the window title never named ops\n" << window.Report().dump(2);
  auto other_hash = auth::HashPassword("Other-pass3");
  ASSERT_TRUE(other_hash.ok());
  Sqlite("UPDATE users SET password_hash = '" + *other_hash + "' WHERE username = 'ops'");

  ASSERT_EQ(window.Wait(240s), 0) << window.Log();
  const Json report = window.Report();
  ASSERT_TRUE(report.is_array()) << window.Log();
  ASSERT_EQ(report.size(), steps.size()) << report.dump(2) << "\n" << window.Log();
  for (size_t i = 0; i < report.size(); ++i) EXPECT_TRUE(report[i]["ok"].get<bool>()) << i << ": " << report[i];
  EXPECT_EQ(report[0]["value"], std::string(kTitle) + " - keeper");
  EXPECT_EQ(report[4]["value"], std::string("/dashboard|") + kTitle + " - keeper");
  EXPECT_EQ(report[5]["value"], fingerprint);
  EXPECT_EQ(report[6]["value"], std::string(kTitle) + " - ops");
  EXPECT_EQ(report[7]["value"], "/login");
  EXPECT_EQ(report[9]["value"], std::string("/login|401|") + kTitle);

  // What the window changed is in the database and the configuration.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM domains WHERE name = 'win.example.com'"), "1\n");
  auto cfg = config::LoadWithEnv(base_.Join("Kelpo/config/kelpo.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_TRUE(auth::CheckPassword(cfg->admin.password_hash, kChangedPassword)) << "the password change did not take";
  // The size and position it closed with, for the next start: centred at the default size.
  const auto state = LoadWindowState(base_.Join("Kelpo/config/window-state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->frame, (WindowRect{80, 50, 1440, 900}));
  struct stat st{};
  ASSERT_EQ(::stat(base_.Join("Kelpo/config/window-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WindowE2ETest, OpensWhereItWasClosed) {
  SeedBase(base_.path(), "");
  const std::string state_path = base_.Join("Kelpo/config/window-state.json");
  ASSERT_TRUE(SaveWindowState(state_path, {{30, 40, 1200, 760}, false}).ok());
  WindowRun window(base_.path(), x_, *peers_, {Eval("return innerWidth + 'x' + innerHeight")}, run_.path());
  ASSERT_EQ(window.Wait(120s), 0) << window.Log();
  const Json report = window.Report();
  ASSERT_EQ(report.size(), 1u) << report.dump(2);
  EXPECT_EQ(report[0]["value"], "1200x760");
  const auto state = LoadWindowState(state_path);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->frame, (WindowRect{30, 40, 1200, 760}));

  // A place on a monitor that is gone, or a size below the minimum, is not reused as it is.
  ASSERT_TRUE(SaveWindowState(state_path, {{5000, 40, 600, 400}, false}).ok());
  WindowRun again(base_.path(), x_, *peers_, {Eval("return innerWidth + 'x' + innerHeight")}, run_.path());
  ASSERT_EQ(again.Wait(120s), 0) << again.Log();
  EXPECT_EQ(again.Report()[0]["value"], "1440x900");
  EXPECT_EQ(LoadWindowState(state_path)->frame, (WindowRect{80, 50, 1440, 900}));
}

}  // namespace
}  // namespace kelpo::desktop::testing
