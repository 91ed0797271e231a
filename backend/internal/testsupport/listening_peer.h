// Starting a peer process that listens on a loopback TCP port it is told,
// without racing other tests for the port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::testsupport {

struct ListeningPeer {
  std::unique_ptr<Process> process;
  int port = 0;
};

// Calls `spawn` with a free port and waits until the process it started
// accepts there (WaitForPort, its deadline fitted to a loaded machine). A
// port found free can be taken before the peer binds it: the peer then
// exits, and the next of three tries gets a fresh port. The error names
// `what`, each try's port and the end of the peer's own output (`log_path`,
// which `spawn` has the process write).
core::Result<ListeningPeer> StartListening(const std::string& what, const std::string& log_path,
                                           const std::function<std::unique_ptr<Process>(int port)>& spawn);

}  // namespace kelpo::testsupport
