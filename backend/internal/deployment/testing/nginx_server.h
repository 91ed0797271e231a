// nginx on a loopback port serving TLS from the files a deployment installs;
// it reads its certificate again on reload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment::testing {

class NginxServer {
 public:
  // Writes the configuration under `prefix`; serves `certificate_dir`'s
  // fullchain.pem and key.pem once started.
  NginxServer(const std::string& prefix, const std::string& certificate_dir);
  // The master stops its workers on SIGTERM; they would outlive a killed master.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether it listens (also ready() from then on), with the configuration
  // written again for the port it got.
  bool Start();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Its error log, and why it did not start when it did not.
  std::string Log() const;
  // nginx with this server's prefix, configuration and log, then `extra`
  // (e.g. {"-t"} or {"-s", "reload"}: the check and reload a deployment runs).
  std::vector<std::string> Command(std::vector<std::string> extra) const;
  // The leaf certificate it presents now (PEM), or "".
  std::string Served() const;
  // Waits until it presents `pem`: a reload takes effect asynchronously.
  bool Serves(const std::string& pem) const;

 private:
  std::string Conf() const { return prefix_ + "/nginx.conf"; }
  std::string ErrorLog() const { return prefix_ + "/logs/error.log"; }

  void WriteConf(int port) const;

  std::string prefix_;
  std::string certificate_dir_;
  int port_ = 0;
  bool ready_ = false;
  std::string start_failure_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace kelpo::deployment::testing
