// A TCP listener on 127.0.0.1 that never says a word: the kernel completes
// connections into its backlog, so a client's dial succeeds and its first
// read waits, until the test accepts one itself.
#pragma once

#include "backend/internal/core/unique_fd.h"

namespace kelpo::testsupport {

class SilentListener {
 public:
  SilentListener();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
  int port_ = 0;
};

}  // namespace kelpo::testsupport
