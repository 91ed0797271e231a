// Starts `kelpo serve` on a fresh base directory and measures the time from
// exec to the first 200 answer of /healthz, then the resident memory once the
// process has been idle for a second. The report is the median of ten starts
// (--benchmark_repetitions=N for more); memory is the counter rss_mb.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "backend/internal/testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// One GET /healthz over a fresh connection; true on a 200 answer.
bool Healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {0};
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

double ResidentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void BM_ServeColdStart(benchmark::State& state) {
  for (auto _ : state) {
    kelpo::testsupport::TempDir base;
    const int port = kelpo::testsupport::FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string env_base = "KELPO_DESKTOP_BASE_DIR=" + base.path();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::unsetenv("KELPO_CONFIG_PATH");
      ::putenv(const_cast<char*>(env_base.c_str()));
      ::execl(KELPO_SERVE_BENCH_BINARY, "kelpo", "serve", "--listen", listen.c_str(), nullptr);
      _exit(127);
    }
    bool up = false;
    while (!(up = Healthy(port)) && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss = ResidentMB(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!up) {
      state.SkipWithError("kelpo serve did not answer /healthz within 10 s");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["rss_mb"] = rss;
  }
}
BENCHMARK(BM_ServeColdStart)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
