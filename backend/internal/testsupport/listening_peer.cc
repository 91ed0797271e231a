/*
 * Starts a peer on a freshly picked port, up to three times, and gathers a report of each failed
 * try for the final error.
 */
#include "backend/internal/testsupport/listening_peer.h"

namespace kelpo::testsupport {

core::Result<ListeningPeer> StartListening(const std::string& what, const std::string& log_path,
                                           const std::function<std::unique_ptr<Process>(int port)>& spawn) {
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ListeningPeer peer{.process = nullptr, .port = FreePort()};
    peer.process = spawn(peer.port);
    if (WaitForPort(peer.port, *peer.process)) return peer;
    // A zero timeout only polls, telling a peer that exited from one still running. The next try's
    // assignment destroys this one.
    const std::optional<int> exit_code = peer.process->Wait(std::chrono::milliseconds(0));
    failures += "\n" + what + " did not listen on port " + std::to_string(peer.port) +
                (exit_code ? " (exited with " + std::to_string(*exit_code) + ")" : " (still running)") +
                "; its output ends:\n" + Tail(log_path);
  }
  return core::Status::Error(what + " did not start:" + failures, core::ErrorKind::kUnavailable);
}

}  // namespace kelpo::testsupport
