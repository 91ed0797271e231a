// Installs one certificate on 10 OpenSSH servers on loopback, one after the
// other, with our deployment service (backups, upload to temporaries, rename,
// check, reload) and with the OpenSSH tools (scp of the three files, then the
// check and the reload through ssh). Both sides use the same key, the same
// files and the same two commands; the counter per_server_ms is the figure to
// compare. Run: deploy_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "backend/internal/deployment/service.h"
#include "backend/internal/deployment/ssh_factory.h"
#include "backend/internal/deployment/testing/map_secrets.h"
#include "backend/internal/deployment/testing/ssh_peer.h"
#include "backend/internal/deployment/testing/sshd_server.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment {
namespace {

using testsupport::Quote;
using testsupport::RunShell;
// Divides the totals in both benchmarks and bounds every index into the server list, so the
// per-server figures stay comparable when it changes.
constexpr int kServers = 10;

// The servers, key and certificate files both benchmarks share. A constructor cannot return a
// status, so a failed setup leaves its message in error, and each benchmark checks that before
// calling Target. Since dir is declared first, it is destroyed last, after the servers.
struct Fleet {
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<testing::SSHDServer>> servers;
  testing::MapSecrets secrets;
  std::string key_file;
  std::string error;

  Fleet() {
    auto key = testing::GenerateKey(dir.path(), "bench", "-t ed25519 -N ''");
    if (!key.ok()) {
      error = key.status().message();
      return;
    }
    key_file = dir.Join("bench");
    // The entry's name must match the reference Target hands to ServerFor, or the service's side
    // finds no key.
    secrets.entries["secret://ssh/bench"] = {{"private_key", key->private_key}, {"passphrase", ""}};
    for (int i = 0; i < kServers; ++i) {
      auto s = testing::SSHDServer::Start();
      if (!s.ok()) {
        error = s.status().message();
        return;
      }
      (*s)->Authorize(key->public_key);
      // Authorize comes before this move, which leaves *s empty.
      servers.push_back(std::move(*s));
    }
    // The certificate is self-signed, so a plain copy can serve as the full chain. The && links
    // make a failure of any step reach exit_code.
    const auto made = RunShell(
        "cd " + Quote(dir.path()) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout key.pem -out cert.pem -days 30 -subj /CN=a.example.com >/dev/null 2>&1 && cp cert.pem fullchain.pem");
    if (made.exit_code != 0) error = "openssl failed";
  }

  // Needs i below kServers and a completed setup. Adding 10 keeps the id's suffix at two digits: i
  // = 3 ends in 13, i = 9 in 19.
  Server Target(int i, const std::string& root) const {
    Server s = testing::ServerFor(*servers[static_cast<size_t>(i)], "secret://ssh/bench");
    s.id = "5f0c1d8e-0000-4000-8000-0000000000" + std::to_string(10 + i);
    s.name = "web-" + std::to_string(i);
    // The servers share one machine's file system, so each gets its own numbered directory under
    // root and none overwrites another's files.
    testing::InstallPlainFiles(s, root + "/" + std::to_string(i));
    return s;
  }
};

// Built on the first call and kept until exit, so the start-up cost is paid once and falls outside
// the timed loops.
Fleet& TheFleet() {
  static Fleet fleet;
  return fleet;
}

void BM_KelpoDeploy(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
  const Artifact artifact{testsupport::ReadAll(fleet.dir.Join("cert.pem")),
                          testsupport::ReadAll(fleet.dir.Join("fullchain.pem")),
                          testsupport::ReadAll(fleet.dir.Join("key.pem"))};
  SSHFactory factory(&fleet.secrets);
  const Service service(&factory);
  // Lives across the iterations, so later rounds install over the first round's files.
  testsupport::TempDir remote;
  std::vector<Target> targets;
  for (int i = 0; i < kServers; ++i) targets.push_back(fleet.Target(i, remote.path()));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Report report = service.Deploy(core::Context::Background(), targets, artifact);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One failed server ends the run, so no average is taken over a partial rollout.
    if (report.success != kServers) return state.SkipWithError(report.results[0].message.c_str());
  }
  // With 6 s in total over 3 iterations: 6 * 1000 / 10 / 3 = 200 ms per server.
  state.counters["per_server_ms"] = total * 1000 / kServers / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KelpoDeploy)->Iterations(3)->Unit(benchmark::kSecond);

void BM_OpenSSHTools(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
  testsupport::TempDir remote;
  // The port is left out because scp takes it as -P and ssh as -p. BatchMode makes a login problem
  // fail instead of waiting at a prompt.
  const std::string options = " -q -i " + Quote(fleet.key_file) +
                              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes ";
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kServers; ++i) {
      const Server s = fleet.Target(i, remote.path());
      const std::string host = s.username + "@127.0.0.1";
      const std::string port = std::to_string(s.port);
      // Must be the same path Target builds from root and i, since the check below reads
      // s.certificate_path.
      const std::string dir = remote.path() + "/" + std::to_string(i);
      // The directory exists before scp, as our service creates it too.
      RunShell("mkdir -p " + Quote(dir));
      // Three connections per server: copy, check, reload. The check's path is quoted twice, once
      // for the remote shell and once for the local one.
      const int rc = RunShell("scp -p -P " + port + options + Quote(fleet.dir.Join("cert.pem")) + " " +
                              Quote(fleet.dir.Join("fullchain.pem")) + " " + Quote(fleet.dir.Join("key.pem")) + " " +
                              host + ":" + Quote(dir + "/") + " && ssh -p " + port + options + host + " " +
                              Quote("test -s " + Quote(s.certificate_path)) + " && ssh -p " + port + options +
                              host + " true")
                         .exit_code;
      if (rc != 0) return state.SkipWithError("scp/ssh failed");
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["per_server_ms"] = total * 1000 / kServers / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenSSHTools)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelpo::deployment

BENCHMARK_MAIN();
