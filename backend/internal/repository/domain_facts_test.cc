// The page facts of the domain list and the expiry timeline, against every
// dialect: SQLite file, SQLite in memory and MariaDB.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/testing/dialects.h"
#include "backend/internal/repository/domain_facts_repository.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/expiry_timeline_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::repository {
namespace {

using database::testing::Dialect;
using std::chrono::hours;
using std::chrono::seconds;

core::Context Bg() { return core::Context::Background(); }
// Dereferences the parse result unchecked, so it is meant for valid literals only.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// Gives each test a migrated database of the dialect under test, with domain and task repositories
// on the same pool. Time comes from env_, which starts at 2026-01-01T00:00:00Z and moves only when
// a test or helper advances it.
class DomainFactsTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    t_ = std::make_unique<database::testing::TestDatabase>(GetParam());
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why TearDown checks db_ for null.
    if (t_->Failed()) FAIL() << t_->FailureReason();
    auto db = database::Open(Bg(), t_->Config(), &env_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = db->DB();
    ASSERT_TRUE(database::Migrate(Bg(), db_.get(), t_->Config().driver).ok());
    domains_ = std::make_unique<SQLDomainRepository>(db_, &env_);
    tasks_ = std::make_unique<SQLTaskRepository>(db_, &env_);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  // A domain with ID `id` in `status`, expiring at `expiry` ("" for none).
  void AddDomain(const std::string& id, const std::string& status, const char* expiry) {
    domain::Domain d = *domain::NewDomainWithOptions(id + ".example.com", "single", {}, true, "staging", "", &env_);
    // The test's own ID replaces the one in the new domain, so expectations can name it. The name
    // starts with the same ID, so for simple IDs such as a, b and c the name order is the ID
    // order.
    d.id = id;
    ASSERT_TRUE(domains_->Create(Bg(), d).ok());
    std::optional<core::TimePoint> e;
    if (*expiry != '\0') e = At(expiry);
    env_.Advance(seconds(1));  // MySQL counts a row as changed only when a value differs
    // This call also leaves a renewal state row marked for recheck, so every domain added here
    // already has one.
    ASSERT_TRUE(domains_->UpdateCertificateState(Bg(), id, status, e).ok());
  }
  // A finished task created at `created` (finished an hour later unless `running`).
  void AddTask(const std::string& id, const std::string& domain_id, const std::string& type, const std::string& status,
               const char* created, bool running = false) {
    Task t;
    t.id = id;
    t.domain_id = domain_id;
    t.task_type = type;
    // `status` is not used for a running task; it is applied by UpdateTask below when the task
    // finishes.
    t.status = running ? kTaskRunning : kTaskQueued;
    t.message = "任务 " + id;
    t.created_at = At(created);
    // The five seconds keep the last change apart from the creation time, so a test can tell which
    // of the two was reported.
    t.updated_at = t.created_at + seconds(5);
    ASSERT_TRUE(tasks_->CreateTask(Bg(), t).ok());
    if (running) return;
    ASSERT_TRUE(tasks_->UpdateTask(Bg(), id, status, type, "任务 " + id + " 结束", t.created_at, t.created_at + hours(1))
                    .ok());
  }

  // Declared first and therefore destroyed last: the pool and both repositories were given its
  // address.
  core::FakeEnv env_{At("2026-01-01T00:00:00Z")};
  // Declared before db_, so the test database outlives the fixture's handle on the pool.
  std::unique_ptr<database::testing::TestDatabase> t_;
  std::shared_ptr<database::Pool> db_;
  std::unique_ptr<SQLDomainRepository> domains_;
  std::unique_ptr<SQLTaskRepository> tasks_;
};

// Checks that "newest" follows creation time and not insertion order (a-0 is inserted last but is
// the oldest), and that the newest issue is found separately from the newest task of any type.
TEST_P(DomainFactsTest, NewestTaskAndNewestIssueOfEachRequestedDomain) {
  for (const char* id : {"a", "b", "c", "d", "e"}) AddDomain(id, "error", "");
  AddTask("a-1", "a", "certificate_issue", kTaskFailed, "2026-01-02T00:00:00Z");
  AddTask("a-2", "a", "certificate_deploy", kTaskFailed, "2026-01-03T00:00:00Z");
  AddTask("a-0", "a", "certificate_issue", kTaskSuccess, "2026-01-01T00:00:00Z");
  AddTask("b-1", "b", "certificate_renewal", kTaskSuccess, "2026-01-02T00:00:00Z");
  // Two tasks created in the same second: the greater ID is the newer.
  AddTask("d-1", "d", "certificate_validate", kTaskSuccess, "2026-01-05T00:00:00Z");
  // The success status passed here is ignored because the task stays running.
  AddTask("d-2", "d", "certificate_import", kTaskSuccess, "2026-01-05T00:00:00Z", true);
  AddTask("e-1", "e", "certificate_issue", kTaskFailed, "2026-01-02T00:00:00Z");  // not asked for

  SQLDomainFactsRepository facts(db_);
  auto got = facts.LatestTasks(Bg(), {"a", "b", "c", "d", "missing"});
  ASSERT_TRUE(got.ok()) << got.status().message();
  const TaskOutcome a2{"certificate_deploy", kTaskFailed, "任务 a-2 结束", At("2026-01-03T01:00:00Z")};
  const TaskOutcome a1{"certificate_issue", kTaskFailed, "任务 a-1 结束", At("2026-01-02T01:00:00Z")};
  const TaskOutcome b1{"certificate_renewal", kTaskSuccess, "任务 b-1 结束", At("2026-01-02T01:00:00Z")};
  // Still running: no finish time, so its last change.
  const TaskOutcome d2{"certificate_import", kTaskRunning, "任务 d-2", At("2026-01-05T00:00:05Z")};
  // Entries exist for a, b and d. Domain c has no tasks, "missing" does not exist, and e was not
  // requested.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("a").last_task, a2);
  // a-2 is newer, but a deployment is not one of kRenewalTaskTypes, so the failed issue a-1 is
  // reported here.
  EXPECT_EQ(got->at("a").last_renewal, a1);
  EXPECT_EQ(got->at("b").last_task, b1);
  EXPECT_EQ(got->at("b").last_renewal, b1);
  EXPECT_EQ(got->at("d").last_task, d2);
  // d has only a validation and an import, so it has a last task but no last renewal.
  EXPECT_FALSE(got->at("d").last_renewal);
  EXPECT_TRUE(facts.LatestTasks(Bg(), {})->empty());
}

// b has a stored state but is not requested, and c is requested but has none, so only a may come
// back.
TEST_P(DomainFactsTest, RenewalStatesOfTheRequestedDomainsOnly) {
  AddDomain("a", "valid", "2026-03-01T00:00:00Z");
  AddDomain("b", "valid", "2026-03-01T00:00:00Z");
  SQLRenewalStateRepository writer(db_);
  domain::RenewalState full;
  full.domain_id = "a";
  full.certificate_id = "cert-a";
  full.not_before = At("2025-12-01T00:00:00Z");
  full.not_after = At("2026-03-01T00:00:00Z");
  full.renew_at = At("2026-02-10T12:00:00Z");
  full.failures = 2;
  domain::RenewalState other = full;
  other.domain_id = "b";
  // Both domains already have the row that AddDomain left, so Put has to replace its values rather
  // than only insert.
  ASSERT_TRUE(writer.Put(Bg(), full).ok());
  ASSERT_TRUE(writer.Put(Bg(), other).ok());

  auto got = SQLDomainFactsRepository(db_).RenewalStates(Bg(), {"a", "c"});
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  const domain::RenewalState& a = got->at("a");
  EXPECT_EQ(a.not_before, full.not_before);
  EXPECT_EQ(a.not_after, full.not_after);
  EXPECT_EQ(a.renew_at, full.renew_at);
}

// Checks both edges of the week buckets and of the near-expiry window. The expected counts read in
// the order valid, near expiry, expired, failed.
TEST_P(DomainFactsTest, TimelineCountsEachExpiryInItsWeekAndState) {
  struct Row {
    const char* id;
    const char* status;
    const char* expiry;
  };
  // Week 1 starts 2026-01-01T00:00:00Z; now is noon; near expiry until the 11th noon.
  const Row rows[] = {
      {"overdue", "valid", "2025-12-31T23:59:59Z"},
      {"overdue-failed", "failed", "2025-06-01T00:00:00Z"},
      {"w1-start-expired", "valid", "2026-01-01T00:00:00Z"},
      {"w1-near", "valid", "2026-01-07T23:59:59Z"},
      {"w1-error", "error", "2026-01-05T00:00:00Z"},
      {"w2-start-near", "valid", "2026-01-08T00:00:00Z"},
      {"w2-near-edge", "valid", "2026-01-11T12:00:00Z"},
      {"w2-valid", "valid", "2026-01-11T12:00:01Z"},
      {"w13-last", "valid", "2026-04-01T23:59:59Z"},
      {"past-end", "valid", "2026-04-02T00:00:00Z"},
      {"never-issued", "pending", ""},
  };
  for (const Row& r : rows) AddDomain(r.id, r.status, r.expiry);
  SQLExpiryTimelineRepository timeline(db_);
  ExpiryTimelineQuery q;
  q.from = At("2026-01-01T00:00:00Z");
  q.weeks = 13;
  q.now = At("2026-01-01T12:00:00Z");
  // The window ends at 2026-01-11T12:00:00Z inclusive: w2-near-edge falls exactly on it and counts
  // as near, while w2-valid is one second later and counts as valid.
  q.near_until = q.now + hours(24 * 10);
  auto got = timeline.CountByWeek(Bg(), q);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Expiries before `from` are gathered here. A failed domain counts as failed, not as expired.
  EXPECT_EQ(got->overdue, (ExpiryCounts{0, 0, 1, 1}));
  ASSERT_EQ(got->weeks.size(), 13u);
  // Within the first week the present moment divides the rows: midnight on the 1st is already
  // expired at noon, and the 7th is near. The error status counts as failed although its expiry is
  // near too.
  EXPECT_EQ(got->weeks[0], (ExpiryCounts{0, 1, 1, 1}));
  EXPECT_EQ(got->weeks[1], (ExpiryCounts{1, 2, 0, 0}));
  for (size_t i = 2; i < 12; ++i) EXPECT_EQ(got->weeks[i], ExpiryCounts{}) << i;
  // Thirteen weeks are 91 days, so the last one ends before 2026-04-02T00:00:00Z. w13-last is one
  // second inside it, and past-end is counted nowhere.
  EXPECT_EQ(got->weeks[12], (ExpiryCounts{1, 0, 0, 0}));

  // A timeline without weeks must be refused, not answered with an empty result.
  q.weeks = 0;
  EXPECT_FALSE(timeline.CountByWeek(Bg(), q).ok());
}

// Pages through each range in both sort orders. Expiry rises with the name in this data, so both
// orders must give the same list, and the undated e must never appear.
TEST_P(DomainFactsTest, ListPagesFilterByAnExpiryRange) {
  AddDomain("a", "valid", "2026-01-07T23:59:59Z");
  AddDomain("b", "valid", "2026-01-08T00:00:00Z");
  AddDomain("c", "valid", "2026-01-14T23:59:59Z");
  AddDomain("d", "valid", "2026-01-15T00:00:00Z");
  AddDomain("e", "pending", "");
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"2026-01-08T00:00:00Z", "2026-01-15T00:00:00Z", {"b", "c"}},  // from inclusive, to exclusive
      {"2026-01-08T00:00:00Z", "", {"b", "c", "d"}},
      {"", "2026-01-08T00:00:00Z", {"a"}},
  };
  for (const Case& c : cases) {
    for (DomainSort sort : {DomainSort::kName, DomainSort::kExpiresAt}) {
      DomainListQuery q;
      q.sort = sort;
      // One row a page makes every row boundary pass through the cursor, so a skipped or repeated
      // row shows up in `names`.
      q.limit = 1;
      if (*c.from != '\0') q.expires_from = At(c.from);
      if (*c.to != '\0') q.expires_to = At(c.to);
      std::vector<std::string> names;
      // The bound ends the loop if a faulty cursor never reaches the last page.
      for (int guard = 0; guard < 10; ++guard) {
        auto page = domains_->ListPage(Bg(), q);
        ASSERT_TRUE(page.ok()) << page.status().message();
        // The total leaves the cursor aside, so it must be the same on each page.
        EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size())) << c.from << " " << c.to;
        for (const auto& d : page->items) names.push_back(d.id);
        if (!page->next) break;
        q.after = page->next;
      }
      EXPECT_EQ(names, c.want) << c.from << " " << c.to;
    }
  }
}

// Runs each test above once per dialect, with the dialect's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, DomainFactsTest,
                         ::testing::Values(Dialect::kSQLiteFile, Dialect::kSQLiteMemory, Dialect::kMySQL),
                         database::testing::DialectName);

}  // namespace
}  // namespace kelpo::repository
