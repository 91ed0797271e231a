#include "backend/internal/notification/smtp_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "backend/internal/core/text.h"

namespace kelpo::notification::testing {

namespace {

// The Debian package installs aiosmtpd for the system interpreter, which a
// user-level python3 earlier on PATH may not see.
std::string Python() {
  struct stat st {};
  return ::stat("/usr/bin/python3", &st) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

SMTPTestServer::SMTPTestServer(SMTPServerOptions options) {
  ::mkdir(dir_.Join("out").c_str(), 0700);
  // The server says when it listens (it may listen on another loopback
  // address than the one WaitForPort knocks on). A port found free can be
  // taken before the server binds it: the server then exits, and the next
  // try takes a fresh one.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = testsupport::FreePort();
    std::vector<std::string> argv{Python(), std::string(KELPO_NOTIFICATION_TESTDATA) + "/smtp_server.py",
                                  "--host", options.host, "--port", std::to_string(port_), "--mode", options.mode,
                                  "--out", dir_.Join("out")};
    if (!options.cert_file.empty()) argv.insert(argv.end(), {"--cert", options.cert_file, "--key", options.key_file});
    if (!options.user.empty()) argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
    if (!options.reject_prefix.empty()) argv.insert(argv.end(), {"--reject-prefix", options.reject_prefix});
    if (!options.quit_reply.empty()) argv.insert(argv.end(), {"--quit-reply", options.quit_reply});
    process_ = std::make_unique<testsupport::Process>(argv, dir_.Join("server.log"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a loaded machine's start
    bool exited = false;
    while (!ok_ && !exited && std::chrono::steady_clock::now() < end) {
      ok_ = testsupport::Exists(dir_.Join("out") + "/ready");
      exited = !ok_ && process_->Wait(std::chrono::milliseconds(20)).has_value();
    }
    if (!exited) break;
  }
}

std::vector<SMTPTestServer::Received> SMTPTestServer::Messages() const {
  std::vector<Received> out;
  for (int n = 1;; ++n) {
    char name[16];
    // Pads to three digits, so the first mail is 001.eml with 001.json.
    std::snprintf(name, sizeof name, "%03d", n);
    const std::string base = dir_.Join("out") + "/" + name;
    // The first missing number ends the list, so numbering must start at 1 without gaps.
    if (!testsupport::Exists(base + ".json")) break;
    out.push_back({testsupport::ReadAll(base + ".eml"), nlohmann::json::parse(testsupport::ReadAll(base + ".json"))});
  }
  return out;
}

std::vector<std::string> SMTPTestServer::AuthAttempts() const {
  const std::string path = dir_.Join("out") + "/auth.log";
  if (!testsupport::Exists(path)) return {};
  std::vector<std::string> lines = core::Split(testsupport::ReadAll(path), '\n');
  // A closing newline leaves an empty last piece: "PLAIN ok\n" splits into "PLAIN ok" and "", and
  // the latter is dropped.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace kelpo::notification::testing
