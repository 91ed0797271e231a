// Crash consistency: a child process saving certificates and secrets is
// killed with SIGKILL at random moments; afterwards every secrets file must
// parse and every domain must have one complete current version.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::certificate {
namespace {

// Shared by the parent and the forked child. It is a background context, and the child is stopped
// by the signal, not by cancelling.
const core::Context kCtx = core::Context::Background();
const std::vector<std::string> kDomains = {"a.example.com", "b.example.com", "c.example.com"};

// Runs in the forked child and never returns: it writes until it is killed, or leaves with code 2
// if the secrets cannot be opened.
[[noreturn]] void ChildLoop(const FileStore& store, const std::vector<Resource>& resources,
                            const std::string& secrets_dir, const std::string& fresh_key_dir) {
  // A first open in an empty directory creates the master key: crash it too.
  (void)secretstore::Store::Open(fresh_key_dir);
  auto secrets = secretstore::Store::Open(secrets_dir);
  // _exit ends the child without running the exit handlers inherited from the test process. The
  // parent then sees a normal exit and fails the round.
  if (!secrets.ok()) ::_exit(2);
  for (int i = 0;; ++i) {
    const std::string& domain = kDomains[i % kDomains.size()];
    (void)store.SaveForType(kCtx, domain, "single", resources[i % resources.size()]);
    (void)(*secrets)->Put(kCtx, "secret://crash/" + std::to_string(i % 5), {{"n", std::to_string(i)}});
  }
}

// An ASSERT here leaves only this helper, so the caller goes on to the next domain; the trace
// names the one that failed.
void CheckDomain(const FileStore& store, const std::string& domain) {
  SCOPED_TRACE(domain);
  auto loaded = store.LoadCurrent(kCtx, domain, "single");
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  const SavedResource& meta = loaded->first;
  auto dir = store.CurrentDirectory(domain, "single");
  ASSERT_TRUE(dir.ok());
  // The metadata belongs to these very files: no mix of two versions.
  EXPECT_EQ(meta.directory, *dir);
  EXPECT_EQ(meta.version, core::BaseName(*dir));
  auto cert = core::ReadFile(meta.certificate_path);
  ASSERT_TRUE(cert.ok());
  auto leaf = ParseLeafCertificate(*cert);
  ASSERT_TRUE(leaf.ok());
  // The fingerprint is recomputed from the file on disk, so metadata of one version beside a
  // certificate of another is caught.
  EXPECT_EQ(meta.fingerprint_sha256, FingerprintSHA256(leaf->get()));
  auto chain = core::ReadFile(meta.fullchain_path);
  ASSERT_TRUE(chain.ok());
  EXPECT_TRUE(chain->starts_with(*cert));
  // Two certificates: the leaf and its one intermediate. A chain cut short or doubled would give
  // another count.
  EXPECT_EQ(CertificateChainLength(*chain), 2);
}

TEST(CrashConsistency, KilledWritersLeaveOldOrNewNeverAMix) {
  testsupport::TempDir tmp;
  const FileStore store{tmp.Join("certs"), tmp.Join("backups")};
  std::vector<Resource> resources;
  for (int i = 0; i < 3; ++i) {
    auto chain = testcerts::MakeChain(kDomains);
    resources.push_back({kDomains, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem});
  }
  // Every domain gets a complete version before the first kill; otherwise a child killed early
  // would leave nothing for CheckDomain to load.
  for (const auto& d : kDomains) ASSERT_TRUE(store.SaveForType(kCtx, d, "single", resources[0]).ok());
  {
    // The seed secret makes the store exist before the first round, and the block destroys the
    // parent's handle before any fork.
    auto secrets = secretstore::Store::Open(tmp.Join("secrets"));
    ASSERT_TRUE(secrets.ok());
    ASSERT_TRUE((*secrets)->Put(kCtx, "secret://crash/seed", {{"n", "seed"}}).ok());
  }

  std::mt19937 rng(std::random_device{}());
  // Up to 40 ms per round, so the 60 rounds sleep for 2.4 seconds at most.
  std::uniform_int_distribution<int> delay_us(0, 40000);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new directory per round, so that the master key is created, and possibly interrupted, each
    // time.
    const std::string fresh = tmp.Join("fresh-" + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // ChildLoop does not return, which keeps the child from running the parent's checks below.
    if (child == 0) ChildLoop(store, resources, tmp.Join("secrets"), fresh);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));  // the crash point is the point
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must have died by the signal. If it exited by itself, the round proved nothing
    // about crashes.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto secrets = secretstore::Store::Open(tmp.Join("secrets"));
    ASSERT_TRUE(secrets.ok()) << secrets.status().message();
    auto listed = (*secrets)->List(kCtx, "");
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    // Listing alone is not enough: each row must also be readable through Get.
    for (const auto& row : *listed) {
      EXPECT_TRUE((*secrets)->Get(kCtx, row.reference).ok()) << row.reference;
    }
    // The fresh key is absent or whole.
    auto key = core::ReadFile(fresh + "/master.key");
    // No key file is a valid outcome, as the child may be killed before writing it. A key that
    // does exist must have its full length and open the store.
    if (key.ok()) {
      EXPECT_EQ(key->size(), 43u);
      EXPECT_TRUE(secretstore::Store::Open(fresh).ok());
    }
    for (const auto& d : kDomains) CheckDomain(store, d);
  }
  // At rest (after the next save) exactly one version per domain remains.
  for (const auto& d : kDomains) {
    // This save runs undisturbed, so it also has to clear away what the killed writers left
    // behind.
    ASSERT_TRUE(store.SaveForType(kCtx, d, "single", resources[1]).ok());
    int versions = 0;
    for (const auto& entry : testsupport::ListTree(tmp.Join("certs/" + d + "/single"))) {
      // Counts only top-level directories: "v/" has its first slash at the end and counts, "v/x"
      // does not.
      versions += entry.ends_with("/") && entry.find('/') == entry.size() - 1 ? 1 : 0;
    }
    EXPECT_EQ(versions, 1) << d;
  }
}

}  // namespace
}  // namespace kelpo::certificate
