// An in-memory server for deployment tests: files with their modes, a call
// log, injected failures and a scripted command runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/internal/deployment/client.h"

namespace kelpo::deployment::testing {

using Status = core::Status;

struct FakeFile {
  std::string data;
  uint32_t mode = 0;
  bool operator==(const FakeFile&) const = default;
};

class FakeRemote {
 public:
  std::map<std::string, FakeFile> files;
  std::set<std::string> dirs{"/", "."};
  // One line per call: "mkdir P", "exists P", "upload P", "rename A B", "remove P", "run ARGV...".
  std::vector<std::string> calls;
  // Answers "run"; the default exits 0.
  std::function<Status(const core::Context&, const std::vector<std::string>&, CommandResult*)> runner;

  // Every call whose log line starts with `call_prefix` fails with `error`.
  // A failing upload leaves the first half of the data behind, as a
  // transfer that breaks off does.
  void FailOn(std::string call_prefix, core::Status error = core::Status::Error("模拟故障"));

  // Calls after `call_prefix` matched once: for checking what happened after a failure.
  std::vector<std::string> CallsAfter(const std::string& call_prefix) const;

  core::Status Check(const std::string& call);

 private:
  std::vector<std::pair<std::string, core::Status>> failures_;
};

class FakeClient : public Client {
 public:
  explicit FakeClient(FakeRemote* remote) : remote_(remote) {}
  Status MkdirAll(const core::Context& ctx, const std::string& path) override;
  core::Result<bool> Exists(const core::Context& ctx, const std::string& path) override;
  Status Upload(const core::Context& ctx, const std::string& path, std::string_view data, uint32_t mode) override;
  Status Rename(const core::Context& ctx, const std::string& from, const std::string& to) override;
  Status Remove(const core::Context& ctx, const std::string& path) override;
  Status Run(const core::Context& ctx, const std::vector<std::string>& argv, CommandResult* result) override;
  Status Close() override;
  bool closed() const { return closed_; }

 private:
  FakeRemote* remote_;
  bool closed_ = false;
};

// Connects servers by address to their fake remotes; an unknown address fails.
class FakeFactory : public ClientFactory {
 public:
  std::map<std::string, FakeRemote*> remotes;
  std::vector<std::string> connected;  // server IDs, in call order
  int closed = 0;

  core::Result<std::unique_ptr<Client>> Connect(const core::Context& ctx, const Server& server) override;
};

}  // namespace kelpo::deployment::testing
