// The renewal run over the real domain and renewal-state repositories reads
// only the domains that need it, and still sees every one that does: a due
// certificate, a window poll that came due, a certificate replaced outside
// the run.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/testing/dialects.h"
#include "backend/internal/repository/renewal_state_repository.h"

namespace kelpo::app {
namespace {

using database::testing::Dialect;
using std::chrono::hours;
const core::Context kCtx = core::Context::Background();
constexpr hours kDay(24);

// Reads certificates as the domain's expiry names them (90-day lifetimes)
// and records which domains were read and asked for a window.
class RecordingCertificates : public certservice::RenewalInfoSource {
 public:
  core::Result<certservice::CertificateFacts> Inspect(const core::Context&, const domain::Domain& d) override {
    inspected.insert(d.name);
    const core::TimePoint not_after = d.expires_at.value_or(core::TimePoint{});
    return certservice::CertificateFacts{"id-" + d.name, not_after - kDay * 90, not_after};
  }
  core::Result<std::optional<acme::RenewalInfo>> Window(const core::Context&, const domain::Domain& d,
                                                        const std::string&) override {
    polled.insert(d.name);
    return std::optional<acme::RenewalInfo>{};
  }
  std::set<std::string> inspected;
  std::set<std::string> polled;
};

class RecordingIssuer : public certservice::CertificateIssuer {
 public:
  core::Result<certservice::IssueResult> Issue(const core::Context&, const std::string& domain_id) override {
    issued.push_back(domain_id);
    return certservice::IssueResult{domain_id, {}, {}};
  }
  std::vector<std::string> issued;
};

class RenewalCandidatesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    t_ = std::make_unique<database::testing::TestDatabase>(GetParam());
    if (t_->Failed()) FAIL() << t_->FailureReason();
    auto db = database::Open(kCtx, t_->Config(), &env_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = db->DB();
    ASSERT_TRUE(database::Migrate(kCtx, db_.get(), t_->Config().driver).ok());
    domain_rows_.emplace(db_, &env_);
    state_rows_.emplace(db_);
    domains_.emplace(&*domain_rows_);
    states_.emplace(&*state_rows_);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  // A domain with a certificate expiring `days` from now.
  std::string Add(const std::string& name, int days) {
    auto d = domain::NewDomainWithOptions(name, "single", {}, true, "production", "", &env_);
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(domain_rows_->Create(kCtx, *d).ok());
    EXPECT_TRUE(domain_rows_->UpdateCertificateState(kCtx, d->id, "valid", env_.Now() + kDay * days).ok());
    ids_[name] = d->id;
    return d->id;
  }
  certservice::RenewalReport Run(certservice::RenewalSupport support) {
    certservice::RenewalScheduler scheduler(&*domains_, &issuer_, {}, &env_, support);
    auto report = scheduler.RunOnce(kCtx);
    EXPECT_TRUE(report.ok()) << report.status().message();
    return report.ok() ? *report : certservice::RenewalReport{};
  }

  core::FakeEnv env_{*core::ParseRFC3339("2026-06-01T00:00:00Z")};
  std::unique_ptr<database::testing::TestDatabase> t_;
  std::shared_ptr<database::Pool> db_;
  std::optional<repository::SQLDomainRepository> domain_rows_;
  std::optional<repository::SQLRenewalStateRepository> state_rows_;
  std::optional<RepositoryDomains> domains_;
  std::optional<RepositoryRenewalStates> states_;
  RecordingCertificates certificates_;
  RecordingIssuer issuer_;
  std::map<std::string, std::string> ids_;
};

TEST_P(RenewalCandidatesTest, ARunReadsOnlyWhatNeedsItAndMissesNothing) {
  Add("due.example.com", 5);
  Add("far.example.com", 60);
  Add("later.example.com", 80);
  // The first run reads every certificate it has not seen (each was just
  // written) and asks for each window; only the due one is renewed.
  certservice::RenewalReport first = Run({&certificates_, &*states_});
  EXPECT_EQ(first.checked, 3);
  EXPECT_EQ(first.succeeded, 1);
  EXPECT_EQ(issuer_.issued, std::vector<std::string>{ids_["due.example.com"]});
  EXPECT_EQ(certificates_.inspected,
            (std::set<std::string>{"due.example.com", "far.example.com", "later.example.com"}));

  // An hour later nothing is read about the far ones; the due one is
  // renewed again (the stub issuer leaves its expiry as it was) and its new
  // certificate read.
  certificates_ = {};
  env_.Advance(hours(1));
  certservice::RenewalReport second = Run({&certificates_, &*states_});
  EXPECT_EQ(second.checked, 3);
  EXPECT_EQ(second.succeeded, 1);
  EXPECT_TRUE(certificates_.polled.empty());
  EXPECT_EQ(certificates_.inspected, std::set<std::string>{"due.example.com"});

  // A certificate replaced outside the run is read again at once, far from
  // its expiry as it is; an unchanged one is not.
  certificates_ = {};
  ASSERT_TRUE(
      domain_rows_->UpdateCertificateState(kCtx, ids_["later.example.com"], "valid", env_.Now() + kDay * 85).ok());
  Run({&certificates_, &*states_});
  EXPECT_EQ(certificates_.inspected, (std::set<std::string>{"due.example.com", "later.example.com"}));
  EXPECT_EQ(state_rows_->Get(kCtx, ids_["later.example.com"])->not_after, env_.Now() + kDay * 85);

  // Once the CA's poll interval (12 hours without an answer) has passed,
  // each window is asked for again.
  certificates_ = {};
  env_.Advance(hours(12));
  Run({&certificates_, &*states_});
  EXPECT_EQ(certificates_.polled,
            (std::set<std::string>{"due.example.com", "far.example.com", "later.example.com"}));
}

TEST_P(RenewalCandidatesTest, WithoutACertificateReaderTheMarkIsStillAnswered) {
  Add("far.example.com", 60);
  EXPECT_TRUE(state_rows_->Get(kCtx, ids_["far.example.com"])->recheck);
  EXPECT_EQ(Run({nullptr, &*states_}).selected, 0);
  EXPECT_FALSE(state_rows_->Get(kCtx, ids_["far.example.com"])->recheck)
      << "a mark nothing can answer would make the domain a candidate of every run";
}

INSTANTIATE_TEST_SUITE_P(Dialects, RenewalCandidatesTest,
                         ::testing::Values(Dialect::kSQLiteMemory, Dialect::kMySQL), database::testing::DialectName);

}  // namespace
}  // namespace kelpo::app
