#include "backend/internal/deployment/testing/nginx_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kelpo::deployment::testing {

NginxServer::NginxServer(const std::string& prefix, const std::string& certificate_dir)
    : prefix_(prefix), port_(testsupport::FreePort()) {
  std::filesystem::create_directories(prefix_ + "/logs");
  testsupport::WriteAll(Conf(), "daemon off;\npid " + prefix_ + "/nginx.pid;\nerror_log " + ErrorLog() +
                                    " notice;\nevents { worker_connections 64; }\nhttp {\n"
                                    "  access_log off;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                                    " ssl;\n    ssl_certificate " + certificate_dir + "/fullchain.pem;\n"
                                    "    ssl_certificate_key " + certificate_dir + "/key.pem;\n"
                                    "    location / { return 200 \"ok\\n\"; }\n  }\n}\n");
}

NginxServer::~NginxServer() {
  if (!process_) return;
  ::kill(process_->pid(), SIGTERM);
  for (int i = 0; i < 500 && !testsupport::ProcessEnded(process_->pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NginxServer::Start() {
  process_ = std::make_unique<testsupport::Process>(Command({}), prefix_ + "/stdout.log");
  ready_ = testsupport::WaitForPort(port_);
  return ready_;
}

std::string NginxServer::Log() const { return testsupport::ReadAll(ErrorLog()); }

std::vector<std::string> NginxServer::Command(std::vector<std::string> extra) const {
  std::vector<std::string> argv{"nginx", "-p", prefix_, "-c", Conf(), "-e", ErrorLog()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string NginxServer::Served() const {
  return testsupport::RunShell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                               " -servername a.example.com 2>/dev/null | openssl x509 2>/dev/null")
      .output;
}

bool NginxServer::Serves(const std::string& pem) const {
  for (int i = 0; i < 100; ++i) {
    if (Served() == pem) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kelpo::deployment::testing
