/*
 * Runs nginx as a child process on a loopback port and looks at its certificate from outside. The
 * constructor only writes a configuration; Start writes it again for the chosen port and launches
 * nginx. Served makes a real TLS connection to that port, so it needs a successful Start, and
 * Serves repeats it until the wanted certificate appears.
 */
#include "backend/internal/deployment/testing/nginx_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/internal/testsupport/listening_peer.h"

namespace kelpo::deployment::testing {

NginxServer::NginxServer(const std::string& prefix, const std::string& certificate_dir)
    : prefix_(prefix), certificate_dir_(certificate_dir) {
  // nginx does not create the directory of its error log; this makes `prefix_` too when it is
  // missing.
  std::filesystem::create_directories(prefix_ + "/logs");
  // Checkable with `nginx -t` before the start, which writes it again for
  // the port it gets.
  WriteConf(testsupport::FreePort());
}

void NginxServer::WriteConf(int port) const {
  // With "daemon off" the master stays the process that was launched, so the pid the destructor
  // signals is the right one.
  testsupport::WriteAll(Conf(), "daemon off;\npid " + prefix_ + "/nginx.pid;\nerror_log " + ErrorLog() +
                                    " notice;\nevents { worker_connections 64; }\nhttp {\n"
                                    "  access_log off;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                    " ssl;\n    ssl_certificate " + certificate_dir_ + "/fullchain.pem;\n"
                                    "    ssl_certificate_key " + certificate_dir_ + "/key.pem;\n"
                                    "    location / { return 200 \"ok\\n\"; }\n  }\n}\n");
}

NginxServer::~NginxServer() {
  // Null unless Start succeeded.
  if (!process_) return;
  ::kill(process_->pid(), SIGTERM);
  // Waits at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !testsupport::ProcessEnded(process_->pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NginxServer::Start() {
  auto started = testsupport::StartListening("nginx", ErrorLog(), [&](int port) {
    // Must be on disk before the launch, as nginx takes its port from it.
    WriteConf(port);
    return std::make_unique<testsupport::Process>(Command({}), prefix_ + "/stdout.log");
  });
  ready_ = started.ok();
  if (!ready_) {
    start_failure_ = started.status().message();
    return false;
  }
  port_ = started->port;
  process_ = std::move(started->process);
  return true;
}

std::string NginxServer::Log() const { return start_failure_ + testsupport::ReadAll(ErrorLog()); }

std::vector<std::string> NginxServer::Command(std::vector<std::string> extra) const {
  // -e sets the log used before the configuration has been read; otherwise nginx would try its
  // built-in path.
  std::vector<std::string> argv{"nginx", "-p", prefix_, "-c", Conf(), "-e", ErrorLog()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string NginxServer::Served() const {
  // The echo ends s_client's input, so it does not stay connected, and `openssl x509` cuts the
  // first certificate out of its output.
  return testsupport::RunShell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                               " -servername a.example.com 2>/dev/null | openssl x509 2>/dev/null")
      .output;
}

bool NginxServer::Serves(const std::string& pem) const {
  for (int i = 0; i < 100; ++i) {
    // Compares text exactly, so `pem` must be just the PEM block as openssl writes it. 100 pauses
    // of 100 ms give a reload some 10 seconds.
    if (Served() == pem) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kelpo::deployment::testing
