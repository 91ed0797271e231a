// One suite for every dialect: SQLite file, SQLite in memory and MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/internal/auth/account.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/testing/dialects.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/repository/user_repository.h"

namespace kelpo::repository {
namespace {

using database::testing::Dialect;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs the repositories against real, freshly migrated databases through one shared fixture. The
// fixture opens a pool on the dialect under test, and a fake clock gives the tests exact times to
// compare with. A derived fixture adds six fixed domains for the tests on paging, filtering and
// choosing renewals. The tests write through a repository's own methods and read the result back,
// sometimes through a second repository on the same pool, to show that links, leases and renewal
// states stay in step. Two tests race threads on one pool to check that a cancellation and a
// finish, or several lease takers, cannot both win.
constexpr char kDigest[] = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

core::Context Bg() { return core::Context::Background(); }

class RepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The steps depend on each other: the test database supplies the configuration, opening it gives
  // the pool, and migration creates the tables. FAIL and a failed ASSERT return from here, and
  // gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    t_ = std::make_unique<database::testing::TestDatabase>(GetParam());
    if (t_->Failed()) FAIL() << t_->FailureReason();
    // The opened database is handed the address of the fixture's clock, so `env_` must outlive it.
    core::Result<database::Database> db = database::Open(Bg(), t_->Config(), &env_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = db->DB();
    const core::Status migrated = database::Migrate(Bg(), db_.get(), t_->Config().driver);
    ASSERT_TRUE(migrated.ok()) << migrated.message();
  }
  // Runs after a failed SetUp too, when `db_` may still be null. Closing the pool here comes
  // before the members are destroyed, so the connections are closed while the test database object
  // still exists.
  void TearDown() override {
    if (db_) db_->Close();
  }
  // Builds a single-name domain with auto-renew on and no extra names. The result is dereferenced
  // unchecked, so pass only names that the domain constructor accepts.
  domain::Domain NewDomain(const std::string& name) {
    domain::Domain d = *domain::NewDomainWithOptions(name, "single", {}, true, "staging", "", &env_);
    return d;
  }
  deployment::Server NewServer(const std::string& id, const std::string& name) {
    deployment::Server s;
    s.id = id;
    s.name = name;
    s.address = "192.0.2.1";
    s.username = "deploy";
    s.private_key_ref = "secret://ssh/" + id;
    s.host_key_fingerprint = "SHA256:x";
    s.web_server = "nginx";
    return s;
  }
  // Sets no status, stage or creation time. A task made here relies on CreateTask to fill them in.
  Task NewTask(const std::string& id, const std::string& domain_id) {
    Task t;
    t.id = id;
    t.domain_id = domain_id;
    t.task_type = "certificate_issue";
    return t;
  }

  // Declared first so that it is destroyed last, after the test database and this fixture's hold
  // on the pool. Time moves only when a test calls Advance, which is why exact comparisons with
  // Now() hold.
  core::FakeEnv env_{*core::ParseRFC3339("2026-01-01T00:00:00Z")};
  std::unique_ptr<database::testing::TestDatabase> t_;
  std::shared_ptr<database::Pool> db_;
};

TEST_P(RepositoryTest, Domains) {
  SQLDomainRepository repo(db_, &env_);
  domain::Domain a = NewDomain("b.example.com");
  // Differs from `a` in certificate type, extra name, auto-renew, environment and DNS provider, so
  // the whole-object comparison below would expose columns that were swapped or left at a default.
  domain::Domain san = *domain::NewDomainWithOptions("a.example.com", "san", {"x.example.com"}, false, "production",
                                                      "cloudflare", &env_);
  san.key_type = "ec384";
  san.acme_profile = "shortlived";
  ASSERT_TRUE(repo.Create(Bg(), a).ok());
  ASSERT_TRUE(repo.Create(Bg(), san).ok());
  // Same name as the stored `a`, so the insert has to be refused as a conflict and not as a
  // general failure.
  domain::Domain dup = NewDomain("b.example.com");
  const core::Status conflict = repo.Create(Bg(), dup);
  EXPECT_TRUE(IsConflict(conflict)) << conflict.message();
  EXPECT_TRUE(conflict.message().starts_with("保存域名失败："));

  core::Result<domain::Domain> got = repo.GetByID(Bg(), san.id);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, san);  // every field, times included, survives the round trip
  core::Result<std::vector<domain::Domain>> list = repo.List(Bg());
  ASSERT_EQ(list->size(), 2u);
  // "a.example.com" was created second yet comes first, so the list is ordered by name and not by
  // insertion.
  EXPECT_EQ((*list)[0].name, "a.example.com");

  EXPECT_TRUE(IsNotFound(repo.GetByID(Bg(), "missing").status()));
  // A valid domain in everything but its ID, which leaves the missing row as the only reason for
  // Update to fail.
  domain::Domain ghost = a;
  ghost.id = "missing";
  EXPECT_TRUE(IsNotFound(repo.Update(Bg(), ghost)));
  EXPECT_TRUE(IsNotFound(repo.Delete(Bg(), "missing")));

  const core::TimePoint expiry = *core::ParseRFC3339("2026-04-01T12:00:00Z");
  // The padded status is stored trimmed, as the read two lines below shows.
  ASSERT_TRUE(repo.UpdateCertificateState(Bg(), a.id, " valid ", expiry).ok());
  EXPECT_EQ(repo.GetByID(Bg(), a.id)->expires_at, expiry);
  EXPECT_EQ(repo.GetByID(Bg(), a.id)->status, "valid");
  // Passing no expiry clears the stored one; it does not mean "leave it as it is".
  ASSERT_TRUE(repo.UpdateCertificateState(Bg(), a.id, "pending", std::nullopt).ok());
  EXPECT_FALSE(repo.GetByID(Bg(), a.id)->expires_at.has_value());
  EXPECT_EQ(repo.UpdateCertificateState(Bg(), a.id, " ", std::nullopt).message(), "证书状态不能为空");

  a.auto_renew = false;
  a.dns_provider = "aliyun";
  a.key_type = "rsa4096";
  a.acme_profile = "tlsserver";
  // Moves the clock on so that the update carries a later `updated_at` than the one from creation.
  env_.Advance(seconds(5));
  a.updated_at = env_.Now();
  ASSERT_TRUE(repo.Update(Bg(), a).ok());
  EXPECT_FALSE(repo.GetByID(Bg(), a.id)->auto_renew);
  EXPECT_EQ(repo.GetByID(Bg(), a.id)->dns_provider, "aliyun");
  EXPECT_EQ(repo.GetByID(Bg(), a.id)->key_type, "rsa4096");
  EXPECT_EQ(repo.GetByID(Bg(), a.id)->acme_profile, "tlsserver");
  // The other domain keeps its key type, which shows that the update touched only the row with the
  // given ID.
  EXPECT_EQ(repo.GetByID(Bg(), san.id)->key_type, "ec384");
  ASSERT_TRUE(repo.Delete(Bg(), a.id).ok());
  EXPECT_TRUE(IsNotFound(repo.GetByID(Bg(), a.id).status()));
}

// Six domains; c and d expire together and b and e have none: their IDs run
// against their names, so a tie settled by ID instead of name shows.
class DomainListTest : public RepositoryTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that call. Without the check below,
    // seeding would go on with a pool that may be null.
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_unique<SQLDomainRepository>(db_, &env_);
    struct Row {
      const char* id;
      const char* name;
      const char* status;
      const char* expiry;  // "" for none
      bool auto_renew;
    };
    // The first letters of the names are unique, so tests can identify a domain by one character.
    // The IDs are fixed here because the order among equal expiries is part of what is tested.
    const Row rows[] = {
        {"1", "a.example.com", "valid", "2026-03-01T00:00:00Z", true},
        {"5", "b.example.com", "pending", "", true},
        {"4", "c.example.com", "valid", "2026-01-10T00:00:00Z", false},
        {"3", "d.example.com", "failed", "2026-01-10T00:00:00Z", true},
        {"2", "e.example.com", "pending", "", false},
        {"6", "f.example.com", "valid", "2026-06-01T00:00:00Z", true},
    };
    for (const Row& r : rows) {
      // Wrapping the literal in std::string compares the text; comparing two `const char*` values
      // would compare addresses. Only e gets an extra name, and it has nothing in common with e's
      // own name, so a search hit on it must come from the SAN list.
      const std::vector<std::string> sans = r.id == std::string("2") ? std::vector<std::string>{"shop-x.example.org"}
                                                                      : std::vector<std::string>{};
      domain::Domain d = *domain::NewDomainWithOptions(r.name, sans.empty() ? "single" : "san", sans, r.auto_renew,
                                                        "staging", "", &env_);
      // Replaces the generated ID with the fixed one before the row is created.
      d.id = r.id;
      ASSERT_TRUE(repo_->Create(Bg(), d).ok());
      std::optional<core::TimePoint> expiry;
      if (*r.expiry != '\0') expiry = core::ParseRFC3339(r.expiry);
      env_.Advance(seconds(1));  // MySQL counts a row as changed only when a value differs
      ASSERT_TRUE(repo_->UpdateCertificateState(Bg(), d.id, r.status, expiry).ok());
    }
  }
  // Every page of `q` in turn, as names; checks each page's total.
  std::vector<std::string> AllPages(DomainListQuery q, size_t want_total) {
    std::vector<std::string> names;
    // The guard ends the walk if the cursor fails to advance. Six rows at limit 1 need six pages,
    // so ten leaves room for correct paging while a repeating page shows up as surplus names.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = repo_->ListPage(Bg(), q);
      EXPECT_TRUE(page.ok()) << page.status().message();
      if (!page.ok()) break;
      // The total counts the rows that match the filter, not those left after the cursor, so it
      // has to be the same on the first and the last page.
      EXPECT_EQ(page->total, static_cast<int64_t>(want_total));
      EXPECT_LE(page->items.size(), static_cast<size_t>(q.limit));
      for (const auto& d : page->items) names.push_back(d.name.substr(0, 1));
      if (!page->next) break;
      // The cursor is passed back unchanged, with the same sort and filter it was made under. A
      // missing cursor is what ends the walk, not a short page.
      q.after = page->next;
    }
    return names;
  }
  std::unique_ptr<SQLDomainRepository> repo_;
};

TEST_P(DomainListTest, PagesFollowTheOrderAndTheFilter) {
  struct Case {
    const char* what;
    DomainSort sort;
    bool descending;
    const char* search;
    const char* status;
    std::vector<std::string> want;
  };
  // By rising expiry, c and d tie on 10 January, then a in March and f in June, and the undated b
  // and e close the list. Descending reverses the dated rows and both ties, giving f, a, d, c, but
  // e and b still come last. Settling ties by ID would swap c (4) with d (3) and b (5) with e (2).
  const Case cases[] = {
      {"name ascending", DomainSort::kName, false, "", "", {"a", "b", "c", "d", "e", "f"}},
      {"name descending", DomainSort::kName, true, "", "", {"f", "e", "d", "c", "b", "a"}},
      {"expiry ascending, none last", DomainSort::kExpiresAt, false, "", "", {"c", "d", "a", "f", "b", "e"}},
      {"expiry descending, none last", DomainSort::kExpiresAt, true, "", "", {"f", "a", "d", "c", "e", "b"}},
      {"status", DomainSort::kName, false, "", "valid", {"a", "c", "f"}},
      {"status by expiry", DomainSort::kExpiresAt, true, "", "valid", {"f", "a", "c"}},
      {"part of a name", DomainSort::kName, false, "d.exam", "", {"d"}},
      {"a SAN", DomainSort::kName, false, "shop-x", "", {"e"}},
      {"LIKE wildcards are literal", DomainSort::kName, false, "_", "", {}},
      {"a percent sign is literal", DomainSort::kName, false, "%", "", {}},
      {"search and status", DomainSort::kName, false, "example.com", "pending", {"b", "e"}},
  };
  for (const Case& c : cases) {
    // The limits put page breaks at the awkward places. Limit 1 cuts between the tied c and d and
    // between the undated b and e; limit 4 by expiry breaks exactly where dated rows give way to
    // undated ones; 50 fits the whole list on one page.
    for (int limit : {1, 2, 4, 50}) {
      DomainListQuery q;
      q.sort = c.sort;
      q.descending = c.descending;
      q.search = c.search;
      q.status = c.status;
      q.limit = limit;
      EXPECT_EQ(AllPages(q, c.want.size()), c.want) << c.what << ", limit " << limit;
    }
  }
  DomainListQuery zero;
  // A page of no rows could not move the cursor forward, so a zero limit must be an error and not
  // an empty answer.
  zero.limit = 0;
  EXPECT_FALSE(repo_->ListPage(Bg(), zero).ok());
}

TEST_P(DomainListTest, LinkedServerNamesInOneAnswer) {
  SQLServerRepository servers(db_);
  ASSERT_TRUE(servers.CreateServer(Bg(), NewServer("s1", "web-b")).ok());
  ASSERT_TRUE(servers.CreateServer(Bg(), NewServer("s2", "web-a")).ok());
  ASSERT_TRUE(servers.ReplaceDomainServers(Bg(), "1", {"s1", "s2"}).ok());
  ASSERT_TRUE(servers.ReplaceDomainServers(Bg(), "3", {"s1"}).ok());
  // Domain 1 was linked as s1, s2, but the answer is sorted by server name: web-a, web-b. Domain 2
  // has no links and is absent from the map, so callers must not expect an entry for every ID they
  // ask about.
  auto names = repo_->ListLinkedServerNames(Bg(), {"1", "2", "3"});
  ASSERT_TRUE(names.ok()) << names.status().message();
  const std::map<std::string, std::vector<std::string>> want = {{"1", {"web-a", "web-b"}}, {"3", {"web-b"}}};
  EXPECT_EQ(*names, want);
  // An empty ID list selects nothing; it does not mean "no filter".
  EXPECT_TRUE(repo_->ListLinkedServerNames(Bg(), {})->empty());
}

// Candidates: auto-renew on and due by expiry (or never issued), or asked
// for by the stored renewal state; the total counts every domain.
TEST_P(DomainListTest, RenewalCandidatesAreDueByExpiryOrByTheirState) {
  SQLRenewalStateRepository states(db_);
  // Read as a run would at `now` (an expiry up to `now` counts as due).
  const auto candidates = [&](const char* now) {
    const core::TimePoint t = *core::ParseRFC3339(now);
    // The same instant is passed for both limits, so expiries and state instants are judged at one
    // moment.
    auto list = repo_->ListRenewalCandidates(Bg(), {t, t});
    EXPECT_TRUE(list.ok()) << list.status().message();
    std::vector<std::string> got;
    if (!list.ok()) return got;
    // Stays at six however few candidates come back, because it also counts the domains that are
    // not due or have auto-renew off.
    EXPECT_EQ(list->total, 6);
    for (const auto& d : list->domains) got.push_back(d.name.substr(0, 1));
    return got;
  };
  // Each certificate state was written just now: every auto-renewed domain
  // asks to be looked at, due or not.
  EXPECT_EQ(candidates("2026-01-01T00:00:00Z"), (std::vector<std::string>{"a", "b", "d", "f"}));
  // A run looked at them (its save clears the mark).
  for (const char* id : {"1", "3", "4", "5", "6", "2"}) {
    // A state with only its domain ID set has no instants at all. Once it is stored, a domain can
    // be chosen only by its expiry or for having none.
    domain::RenewalState seen;
    seen.domain_id = id;
    ASSERT_TRUE(states.Put(Bg(), seen).ok());
  }
  struct Case {
    const char* due_by;
    std::vector<std::string> want;
  };
  // Follow d, which expires on 10 January: it is absent at 1 January and present at exactly its
  // own expiry. b has no expiry and is therefore due at every instant tried.
  const Case by_expiry[] = {
      {"2026-01-01T00:00:00Z", {"b"}},                 // nothing due yet; b was never issued
      {"2026-01-10T00:00:00Z", {"b", "d"}},            // the boundary counts; c has auto-renew off
      {"2026-12-31T00:00:00Z", {"a", "b", "d", "f"}},  // e: no expiry but auto-renew off
  };
  for (const Case& c : by_expiry) EXPECT_EQ(candidates(c.due_by), c.want) << c.due_by;
  // At the end of the year every auto-renewed expiry has already passed and the stored states are
  // blank. There is nothing left to wait for, so both "next" values must be empty and not some
  // past date.
  auto last = repo_->ListRenewalCandidates(Bg(), {*core::ParseRFC3339("2026-12-31T00:00:00Z"),
                                                  *core::ParseRFC3339("2026-12-31T00:00:00Z")});
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->next_expiry.has_value());
  EXPECT_FALSE(last->next_state_instant.has_value());

  // f (expiring in June) asks by each of its state's instants; c never does.
  const core::TimePoint at = *core::ParseRFC3339("2026-01-05T00:00:00Z");
  using Field = std::optional<core::TimePoint> domain::RenewalState::*;
  // Pointers to members let one body test the three instants separately. Each round sets a single
  // field on an otherwise blank state, so a query that ignored one of them would fail in that
  // round.
  for (Field field : {&domain::RenewalState::renew_at, &domain::RenewalState::next_poll_at,
                      &domain::RenewalState::retry_at}) {
    // f and c get the same state, but c has auto-renew off. Its absence below shows that a stored
    // instant does not override that setting.
    for (const char* id : {"6", "4"}) {
      domain::RenewalState st;
      st.domain_id = id;
      st.*field = at;
      ASSERT_TRUE(states.Put(Bg(), st).ok());
    }
    // One second before the instant only b is due, and at the instant f joins it. d expires on 10
    // January and so stays out of both answers.
    EXPECT_EQ(candidates("2026-01-04T23:59:59Z"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(candidates("2026-01-05T00:00:00Z"), (std::vector<std::string>{"b", "f"}));
    // Before it, the instant is the next one the others need.
    auto early = repo_->ListRenewalCandidates(Bg(), {*core::ParseRFC3339("2026-01-02T00:00:00Z"),
                                                     *core::ParseRFC3339("2026-01-02T00:00:00Z")});
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->next_state_instant, at);
    EXPECT_EQ(early->next_expiry, core::ParseRFC3339("2026-01-10T00:00:00Z")) << "d's; c has auto-renew off";
    // Blanks f's row, so the instant from this round cannot make f due in the next one. c's row
    // can stay: the next Put replaces it whole, and c is not chosen in any case.
    domain::RenewalState cleared;
    cleared.domain_id = "6";
    ASSERT_TRUE(states.Put(Bg(), cleared).ok());
  }

  // A new certificate state marks the domain, with or without a stored row.
  ASSERT_TRUE(repo_->UpdateCertificateState(Bg(), "6", "valid", *core::ParseRFC3339("2026-09-01T00:00:00Z")).ok());
  // Domain 1 now has no state row while domain 6 still has one, so the two updates cover both
  // creating a row and marking an existing one.
  ASSERT_TRUE(db_->Exec(Bg(), "DELETE FROM domain_renewal_states WHERE domain_id = ?", {std::string("1")}).ok());
  ASSERT_TRUE(repo_->UpdateCertificateState(Bg(), "1", "valid", *core::ParseRFC3339("2026-09-01T00:00:00Z")).ok());
  // a and f now expire in September, so only the mark can have brought them in. d's certificate
  // state was not rewritten and its mark is still cleared, so it stays out.
  EXPECT_EQ(candidates("2026-01-01T00:00:00Z"), (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_TRUE(states.Get(Bg(), "1")->recheck);
  domain::RenewalState kept = *states.Get(Bg(), "6");
  EXPECT_TRUE(kept.recheck);
  // Writes back a state whose `recheck` is true, yet the row reads false afterwards: Put ignores
  // the caller's value. Saving a state that was just read therefore drops the mark.
  ASSERT_TRUE(states.Put(Bg(), kept).ok());
  EXPECT_FALSE(states.Get(Bg(), "6")->recheck);
}

TEST_P(RepositoryTest, ServersAndLinks) {
  SQLServerRepository repo(db_, &env_);
  ASSERT_TRUE(repo.CreateServer(Bg(), NewServer("s-b", "beta")).ok());
  ASSERT_TRUE(repo.CreateServer(Bg(), NewServer("s-a", "alpha")).ok());
  deployment::Server bad = NewServer("s-c", "gamma");
  // Above 65535, the highest TCP port, so the server is refused with a message about the port.
  bad.port = 70000;
  EXPECT_EQ(repo.CreateServer(Bg(), bad).message(), "SSH 端口无效");

  // The padded ID still finds the server, so lookups trim their input.
  core::Result<deployment::Server> got = repo.GetServerByID(Bg(), " s-a ");
  ASSERT_TRUE(got.ok()) << got.status().message();
  // NewServer set no port, reload command or creation time. The values checked here are the
  // defaults for an nginx server, plus the time from the fake clock.
  EXPECT_EQ(got->port, 22);
  EXPECT_EQ(got->reload_command, (std::vector<std::string>{"nginx", "-s", "reload"}));
  EXPECT_EQ(got->created_at, env_.Now());
  EXPECT_EQ(repo.ListServers(Bg())->front().name, "alpha");

  // Three entries make two links, because " s-b " and "s-b" are the same server once trimmed. No
  // domain row "d1" exists, so links can be stored without one.
  ASSERT_TRUE(repo.ReplaceDomainServers(Bg(), "d1", {" s-b ", "s-b", "s-a"}).ok());
  auto linked = repo.ListServersByDomainID(Bg(), "d1");
  ASSERT_EQ(linked->size(), 2u);
  EXPECT_EQ((*linked)[0].id, "s-a");  // ordered by name
  // One unknown server refuses the whole replacement. The count below stays at two, so the old
  // links were not removed before the failure, or were restored by it.
  EXPECT_EQ(repo.ReplaceDomainServers(Bg(), "d1", {"s-a", "nope"}).message(), "部署服务器不存在：nope");
  EXPECT_EQ(repo.ListServersByDomainID(Bg(), "d1")->size(), 2u);  // previous links kept
  // A blank ID is an error and is not skipped, so a faulty list cannot quietly shorten the links.
  EXPECT_EQ(repo.ReplaceDomainServers(Bg(), "d1", {"s-a", " "}).message(), "服务器 ID 不能为空");
  ASSERT_TRUE(repo.ReplaceDomainServers(Bg(), "d2", {"s-a"}).ok());

  EXPECT_TRUE(*repo.IsPrivateKeyRefUsed(Bg(), "secret://ssh/s-a"));
  EXPECT_FALSE(*repo.IsPrivateKeyRefUsed(Bg(), "secret://ssh/none"));
  EXPECT_EQ(repo.IsPrivateKeyRefUsed(Bg(), " ").status().message(), "SSH 私钥引用不能为空");

  deployment::Server upd = *got;
  // For a custom web server the commands come from the caller, and the reload command must read
  // back as given instead of as the nginx default.
  upd.web_server = "custom";
  upd.validation_command = {"true"};
  upd.reload_command = {"systemctl", "reload", "web"};
  ASSERT_TRUE(repo.UpdateServer(Bg(), upd).ok());
  EXPECT_EQ(repo.GetServerByID(Bg(), "s-a")->reload_command, upd.reload_command);
  upd.id = "missing";
  EXPECT_TRUE(IsNotFound(repo.UpdateServer(Bg(), upd)));

  // Deleting a server also removes its links: d1 drops from two servers to one, and d2, which had
  // only this one, ends up with none.
  ASSERT_TRUE(repo.DeleteServer(Bg(), "s-a").ok());
  EXPECT_EQ(repo.ListServersByDomainID(Bg(), "d1")->size(), 1u);
  EXPECT_TRUE(repo.ListServersByDomainID(Bg(), "d2")->empty());
  EXPECT_TRUE(IsNotFound(repo.DeleteServer(Bg(), "s-a")));
  // An empty list is a valid replacement and unlinks everything.
  ASSERT_TRUE(repo.ReplaceDomainServers(Bg(), "d1", {}).ok());
  EXPECT_TRUE(repo.ListServersByDomainID(Bg(), "d1")->empty());
}

TEST_P(RepositoryTest, CreateAllSavesEveryDomainWithItsLinksOrNone) {
  SQLDomainRepository domains(db_, &env_);
  SQLServerRepository servers(db_, &env_);
  ASSERT_TRUE(servers.CreateServer(Bg(), NewServer("s-a", "alpha")).ok());
  ASSERT_TRUE(servers.CreateServer(Bg(), NewServer("s-b", "beta")).ok());
  const domain::Domain taken = NewDomain("taken.example.com");
  ASSERT_TRUE(domains.Create(Bg(), taken).ok());

  // A taken name in the middle: the rows before it are rolled back too.
  const domain::Domain first = NewDomain("first.example.com");
  const core::Status refused = domains.CreateAll(
      Bg(), {{first, {"s-a"}}, {NewDomain("taken.example.com"), {}}, {NewDomain("third.example.com"), {"s-b"}}});
  EXPECT_TRUE(IsConflict(refused)) << refused.message();
  // Only `taken` remains, although `first` stood before the clash in the batch.
  EXPECT_EQ(domains.List(Bg())->size(), 1u);
  // Links do not need a domain row, so one left behind for `first` would not show in the domain
  // list. It has to be looked for by the unsaved domain's ID.
  EXPECT_TRUE(servers.ListServersByDomainID(Bg(), first.id)->empty());

  const domain::Domain a = NewDomain("a.example.com"), b = NewDomain("b.example.com");
  ASSERT_TRUE(domains.CreateAll(Bg(), {{a, {"s-a", "s-b"}}, {b, {}}}).ok());
  // One existing domain plus the two new ones; `b` shows that an empty server list is accepted.
  EXPECT_EQ(domains.List(Bg())->size(), 3u);
  EXPECT_EQ(domains.GetByID(Bg(), a.id)->name, "a.example.com");
  EXPECT_EQ(servers.ListServersByDomainID(Bg(), a.id)->size(), 2u);
  EXPECT_TRUE(servers.ListServersByDomainID(Bg(), b.id)->empty());
}

TEST_P(RepositoryTest, TaskLifecycle) {
  SQLTaskRepository repo(db_, &env_);
  Task t = NewTask("t1", "d1");
  // A blank status counts as not given and becomes "queued", and so does the stage. The
  // idempotency key is stored trimmed, so the later lookup uses "key-1".
  t.status = " ";
  t.idempotency_key = " key-1 ";
  ASSERT_TRUE(repo.CreateTask(Bg(), t).ok());
  Task got = *repo.GetTask(Bg(), "t1");
  EXPECT_EQ(got.status, "queued");
  EXPECT_EQ(got.stage, "queued");
  EXPECT_EQ(got.idempotency_key, "key-1");
  EXPECT_EQ(got.created_at, env_.Now());
  Task bad = NewTask("t2", "d1");
  // A non-blank status outside the known set is refused; only a blank one is replaced by the
  // default.
  bad.status = "done";
  EXPECT_EQ(repo.CreateTask(Bg(), bad).message(), "任务状态无效：done");
  EXPECT_EQ(repo.FindTaskByIdempotencyKey(Bg(), "d1", "key-1")->id, "t1");
  EXPECT_EQ(repo.FindActiveTaskByDomain(Bg(), "d1", "certificate_issue")->id, "t1");

  ASSERT_TRUE(repo.CreateAttempt(Bg(), {"a1", "t1", 1, "issue", "running", "", env_.Now(), std::nullopt}).ok());
  EXPECT_FALSE(repo.CreateAttempt(Bg(), {"a2", "t1", 1, "issue", "running", ""}).ok());  // unique pair
  // Attempt numbers start at 1, and zero counts as a missing field.
  EXPECT_EQ(repo.CreateAttempt(Bg(), {"a3", "t1", 0, "issue", "running", ""}).message(), "任务尝试必要字段不能为空");

  ASSERT_TRUE(repo.UpdateTask(Bg(), "t1", "running", "issue", "进行中", env_.Now(), std::nullopt).ok());
  const core::TimePoint done = env_.Now() + seconds(3);
  ASSERT_TRUE(repo.UpdateTask(Bg(), "t1", "success", "done", "完成", env_.Now(), done).ok());
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->finished_at, done);
  // A finished task no longer changes.
  EXPECT_TRUE(IsNotFound(repo.UpdateTask(Bg(), "t1", "failed", "x", "", std::nullopt, std::nullopt)));
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->status, "success");
  // The cause of a failure is kept whole up to its limit, never cutting a character.
  EXPECT_TRUE(repo.GetTask(Bg(), "t1")->detail.empty());
  ASSERT_TRUE(repo.SetTaskDetail(Bg(), "t1", "部署后 HTTPS 校验失败：连接超时").ok());
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->detail, "部署后 HTTPS 校验失败：连接超时");
  // The last character takes three bytes in UTF-8, so the text is two bytes over the limit with
  // room for only one of them. Cutting at the limit would leave a broken character, so the whole
  // character is dropped and the stored text ends one byte short.
  const std::string filler(kTaskDetailMax - 1, 'x');
  ASSERT_TRUE(repo.SetTaskDetail(Bg(), "t1", filler + "码").ok());
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->detail, filler);
  EXPECT_TRUE(IsNotFound(repo.SetTaskDetail(Bg(), "nope", "x")));
  // A finished task and an unknown one fail differently: the first gives a "cannot be cancelled"
  // message, the second is not found. Callers can tell the two apart.
  EXPECT_EQ(repo.CancelTask(Bg(), "t1", "取消", done).message(), "任务当前无法取消");
  EXPECT_TRUE(IsNotFound(repo.CancelTask(Bg(), "nope", "取消", done)));
  // The task has finished, so it no longer counts as active for its domain.
  EXPECT_TRUE(IsNotFound(repo.FindActiveTaskByDomain(Bg(), "d1", "certificate_issue").status()));

  ASSERT_TRUE(repo.FinishAttempt(Bg(), "a1", "success", "ok", done).ok());
  ASSERT_TRUE(repo.FinishAttempt(Bg(), "a1", "success", "ok", done + seconds(1)).ok());  // same status again
  // Repeating the stored status is accepted, but a different one is reported as not found, so a
  // late result cannot turn a success into a failure.
  EXPECT_TRUE(IsNotFound(repo.FinishAttempt(Bg(), "a1", "failed", "late", done)));
  EXPECT_TRUE(IsNotFound(repo.FinishAttempt(Bg(), "nope", "failed", "", done)));
  EXPECT_EQ(repo.FinishAttempt(Bg(), "a1", "bogus", "", done).message(), "任务尝试 ID 或状态无效");
}

TEST_P(RepositoryTest, CancelAndRecover) {
  SQLTaskRepository repo(db_, &env_);
  // The three tasks end up in different situations: t1 running with an attempt, t2 queued with an
  // attempt, and t3 queued with none.
  for (const char* id : {"t1", "t2", "t3"}) ASSERT_TRUE(repo.CreateTask(Bg(), NewTask(id, "d1")).ok());
  ASSERT_TRUE(repo.UpdateTask(Bg(), "t1", "running", "issue", "", env_.Now(), std::nullopt).ok());
  ASSERT_TRUE(repo.CreateAttempt(Bg(), {"a1", "t1", 1, "issue", "running", ""}).ok());
  ASSERT_TRUE(repo.CreateAttempt(Bg(), {"a2", "t2", 1, "issue", "running", ""}).ok());

  const core::TimePoint fin = env_.Now() + seconds(1);
  ASSERT_TRUE(repo.CancelTask(Bg(), "t1", "用户取消", fin).ok());
  ASSERT_TRUE(repo.CancelTask(Bg(), "t1", "再次取消", fin).ok());  // idempotent
  // The second cancellation succeeded but left the first message in place.
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->message, "用户取消");
  auto attempts = repo.ListAttempts(Bg(), "t1");
  ASSERT_EQ(attempts->size(), 1u);
  // Cancelling the task closed its running attempt as well, with the same finish time.
  EXPECT_EQ(attempts->front().status, "cancelled");
  EXPECT_EQ(attempts->front().finished_at, fin);
  // A late finish of the cancelled attempt is accepted and changes nothing.
  ASSERT_TRUE(repo.FinishAttempt(Bg(), "a1", "success", "ok", fin).ok());
  EXPECT_EQ(repo.ListAttempts(Bg(), "t1")->front().status, "cancelled");

  // Another process on this database still works on t4: its lease is live.
  ASSERT_TRUE(repo.CreateTask(Bg(), NewTask("t4", "d4")).ok());
  ASSERT_TRUE(repo.UpdateTask(Bg(), "t4", "running", "issue", "", env_.Now(), std::nullopt).ok());
  ASSERT_TRUE(repo.CreateAttempt(Bg(), {"a4", "t4", 1, "issue", "running", ""}).ok());
  SQLLeaseRepository leases(db_);
  // The clock does not move in this test, so the five-minute lease is still live when recovery
  // runs. That lease is the only thing that sets t4 apart from a task interrupted by a restart.
  ASSERT_TRUE(leases.Take(Bg(), "d4", "other-installation/1", "t4", env_.Now(), minutes(5)).ok());

  core::Result<int64_t> n = repo.RecoverInterruptedTasks(Bg(), std::nullopt);
  ASSERT_TRUE(n.ok()) << n.status().message();
  // Counts t2 and t3. t1 was already cancelled and t4 is protected by its lease.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(repo.GetTask(Bg(), "t4")->status, "running");
  EXPECT_EQ(repo.ListAttempts(Bg(), "t4")->front().status, "running");
  for (const char* id : {"t2", "t3"}) {
    Task t = *repo.GetTask(Bg(), id);
    EXPECT_EQ(t.status, "failed");
    EXPECT_EQ(t.stage, "service_restart");
    EXPECT_EQ(t.message, "服务重启导致任务中断，请重新执行");
    // No finish time was passed to recovery, so it took the current time from the clock.
    EXPECT_EQ(t.finished_at, env_.Now());
  }
  // t2's open attempt is failed along with the task, so no attempt is left running under a
  // finished one.
  EXPECT_EQ(repo.ListAttempts(Bg(), "t2")->front().status, "failed");
  EXPECT_EQ(repo.GetTask(Bg(), "t1")->status, "cancelled");
}

TEST_P(RepositoryTest, ListTasksLimitsAndOrder) {
  SQLTaskRepository repo(db_, &env_);
  // 205 is five more than the largest limit accepted below, so a full answer cannot come from
  // simply running out of rows.
  for (int i = 0; i < 205; ++i) {
    Task t = NewTask("t" + std::to_string(i), i % 2 ? "odd" : "even");
    t.created_at = env_.Now() + seconds(i);
    ASSERT_TRUE(repo.CreateTask(Bg(), t).ok());
  }
  EXPECT_EQ(repo.ListTasks(Bg(), "", 0)->size(), 50u);
  // Too large a limit falls back to 50, just as zero does; it is not lowered to 200. A caller
  // asking for 500 gets fewer rows than one asking for 200.
  EXPECT_EQ(repo.ListTasks(Bg(), "", 500)->size(), 50u);
  EXPECT_EQ(repo.ListTasks(Bg(), "", 200)->size(), 200u);
  auto odd = repo.ListTasks(Bg(), " odd ", 3);
  ASSERT_EQ(odd->size(), 3u);
  // Newest first: t204 is even, so the odd tasks start at t203, followed by t201 and t199. The
  // padded filter is trimmed.
  EXPECT_EQ((*odd)[0].id, "t203");
  EXPECT_EQ((*odd)[2].id, "t199");
}

TEST_P(RepositoryTest, AuditLogs) {
  SQLAuditRepository repo(db_, &env_);
  const core::TimePoint now = env_.Now();
  // The two entries are 40 and 31 days old, both beyond the 30-day cut made at the end of this
  // test.
  ASSERT_TRUE(repo.CreateAuditLog(Bg(), {"login", "user", "", "success", "ok", now - hours(24 * 40)}).ok());
  ASSERT_TRUE(repo.CreateAuditLog(Bg(), {"login", "user", "", "failed", "bad", now - hours(24 * 31)}).ok());
  // No time is given, so the entry gets the clock's current one. The action and the resource ID
  // are trimmed, but the message keeps its spaces.
  ASSERT_TRUE(repo.CreateAuditLog(Bg(), {" task_cancel ", "task", " t1 ", "success", " 取消 "}).ok());
  EXPECT_EQ(repo.CreateAuditLog(Bg(), {" ", "user", "", "success", ""}).message(), "审计日志必要字段不能为空");
  // A negative limit is not an error; it still returns all three entries.
  auto list = repo.ListAuditLogs(Bg(), -1);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->front().action, "task_cancel");
  EXPECT_EQ(list->front().resource_id, "t1");
  EXPECT_EQ(list->front().message, " 取消 ");
  EXPECT_EQ(list->front().created_at, now);
  // Converting the entry fixes the number of keys in its JSON form, so adding or dropping a field
  // there fails this test.
  const nlohmann::json j = list->front();
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(repo.ListAuditLogs(Bg(), 1)->size(), 1u);
  // Leaving out the cutoff is refused. It must not be taken to mean "remove everything".
  EXPECT_EQ(repo.PruneExpiredAuditLogs(Bg(), std::nullopt).status().message(), "审计日志清理时间不能为空");
  // Both old entries are older than 30 days and go; the one created now stays, as the next count
  // shows.
  EXPECT_EQ(*repo.PruneExpiredAuditLogs(Bg(), now - hours(24 * 30)), 2);
  EXPECT_EQ(repo.ListAuditLogs(Bg(), 50)->size(), 1u);
}

TEST_P(RepositoryTest, Users) {
  SQLUserRepository repo(db_, t_->Config().driver, &env_);
  // The role and status given here are deliberately wrong and the ID is empty. EnsureSuperAdmin
  // must store its fixed ID, the super_admin role and an active status whatever the caller passes,
  // and " Admin " must become "admin".
  auth::User admin{"", " Admin ", "", kDigest, "user", "disabled"};
  ASSERT_TRUE(repo.EnsureSuperAdmin(Bg(), admin).ok());
  auth::User stored = *repo.GetUserByID(Bg(), "primary-super-admin");
  EXPECT_EQ(stored.username, "admin");
  EXPECT_EQ(stored.role, "super_admin");
  EXPECT_EQ(stored.status, "active");
  admin.email = "Boss@Example.com";
  ASSERT_TRUE(repo.EnsureSuperAdmin(Bg(), admin).ok());  // second run updates
  // A start with the same values at the same instant (the clock stands
  // still) changes nothing and must not try to insert the row again.
  const core::Status same = repo.EnsureSuperAdmin(Bg(), admin);
  EXPECT_TRUE(same.ok()) << same.message();
  EXPECT_EQ(repo.ListUsers(Bg())->size(), 1u);
  // The address was saved in mixed case and is searched for in another mix, so e-mail lookups
  // ignore case.
  EXPECT_EQ(repo.FindByIdentifier(Bg(), "BOSS@example.com")->id, "primary-super-admin");

  ASSERT_TRUE(repo.CreateUser(Bg(), {"u1", "  Operator ", "", kDigest, "user", "active"}).ok());
  ASSERT_TRUE(repo.CreateUser(Bg(), {"u2", "auditor", "", kDigest, "admin", "active"}).ok());  // two without e-mail
  // Clashes with u1, whose "  Operator " was trimmed and lower-cased before it was stored.
  const core::Status dup = repo.CreateUser(Bg(), {"u3", "operator", "", kDigest, "user", "active"});
  EXPECT_TRUE(IsConflict(dup)) << dup.message();
  const core::Status dup_mail = repo.CreateUser(Bg(), {"u4", "other", "boss@example.com", kDigest, "user", "active"});
  EXPECT_TRUE(IsConflict(dup_mail)) << dup_mail.message();
  // The name is taken as well, but the message shows that the reserved-name check answers first.
  EXPECT_EQ(repo.CreateUser(Bg(), {"u5", "admin", "", kDigest, "admin", "active"}).message(), "用户名为系统保留名称");

  EXPECT_EQ(repo.FindByIdentifier(Bg(), "OPERATOR")->id, "u1");
  EXPECT_TRUE(IsNotFound(repo.FindByIdentifier(Bg(), "nobody").status()));
  // An address with a display name is rejected as an invalid identifier, which callers can tell
  // apart from a valid one that matches nobody.
  EXPECT_TRUE(repo.FindByIdentifier(Bg(), "a <b@c.com>").status().Contains(auth::ErrInvalidIdentifier()));
  const auto users = *repo.ListUsers(Bg());
  // The super admin, u1 and u2: none of the three refused users left a row.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].username, "auditor");  // admin < super_admin < user
  EXPECT_EQ(users[2].username, "operator");
  EXPECT_EQ(users[2].email, "");

  auth::User op = *repo.GetUserByID(Bg(), "u1");
  op.status = "disabled";
  ASSERT_TRUE(repo.UpdateUser(Bg(), op).ok());
  EXPECT_EQ(repo.GetUserByID(Bg(), "u1")->status, "disabled");
  op.id = "missing";
  EXPECT_TRUE(IsNotFound(repo.UpdateUser(Bg(), op)));
  // The padded ID still hits the protection, so extra spaces cannot get around it.
  EXPECT_TRUE(repo.DeleteUser(Bg(), " primary-super-admin ").Contains(auth::ErrSuperAdminProtected()));
  EXPECT_EQ(repo.ListUsers(Bg())->size(), 3u);
  ASSERT_TRUE(repo.DeleteUser(Bg(), "u1").ok());
  EXPECT_TRUE(IsNotFound(repo.DeleteUser(Bg(), "u1")));
}

// Several threads create tasks and race cancellations against finishes: every
// task ends in exactly one final state and no statement fails with a lock error.
TEST_P(RepositoryTest, ConcurrentCancelAndFinish) {
  SQLTaskRepository repo(db_, &env_);
  // Gives 100 tasks, which fits within the limit of 200 used for the final listing.
  constexpr int kThreads = 4, kPerThread = 25;
  std::atomic<int> errors{0}, finished{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which works because the threads are joined before this scope ends.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(w) + "_" + std::to_string(i);
        // Failures are counted instead of asserted: an ASSERT would return only from this lambda,
        // not end the test.
        if (!repo.CreateTask(Bg(), NewTask(id, "d")).ok()) ++errors;
        if (!repo.UpdateTask(Bg(), id, "running", "issue", "", std::nullopt, std::nullopt).ok()) ++errors;
        // The task is already running when the two calls race, so either may win. If the
        // cancellation loses, it must get the "cannot be cancelled" message; any other failure,
        // such as a lock error, counts as one.
        std::thread canceller([&] {
          core::Status s = repo.CancelTask(Bg(), id, "取消", std::nullopt);
          if (s.ok()) ++cancelled;
          else if (s.message() != "任务当前无法取消") ++errors, ADD_FAILURE() << s.message();
        });
        core::Status s = repo.UpdateTask(Bg(), id, "success", "done", "", std::nullopt, std::nullopt);
        // A finish that loses to the cancellation sees "not found", because a finished task no
        // longer accepts updates.
        if (s.ok()) ++finished;
        else if (!IsNotFound(s)) ++errors, ADD_FAILURE() << s.message();
        // Must come before the iteration ends. The canceller refers to this iteration's `id`, and
        // destroying a std::thread that has not been joined terminates the program.
        canceller.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  int success = 0, cancel = 0;
  // The limit has to be given as 200: the default of 50 would return half the tasks and break the
  // sums below.
  const auto tasks = repo.ListTasks(Bg(), "d", 200);
  ASSERT_TRUE(tasks.ok());
  for (const Task& t : *tasks) {
    if (t.status == "success") ++success;
    else if (t.status == "cancelled") ++cancel;
  }
  // The two counts must add up to 100, so no task is left running and none has a third status.
  EXPECT_EQ(success + cancel, kThreads * kPerThread);
  EXPECT_EQ(success, finished.load());  // a finish never overwrote a cancellation, nor the reverse
  EXPECT_EQ(cancel, kThreads * kPerThread - finished.load());
}

// The kind comes from the driver's error code: only a uniqueness violation
// is a conflict, whatever a message says.
TEST_P(RepositoryTest, OnlyUniquenessViolationsAreConflicts) {
  ASSERT_TRUE(SQLDomainRepository(db_, &env_).Create(Bg(), NewDomain("a.example.com")).ok());
  // Inserts directly through the pool, so that the database raises the error and not a
  // repository's own check. The two placeholders are the ID and the name.
  const std::string insert =
      "INSERT INTO domains (id, name, certificate_type, sans_json, status) VALUES (?, ?, 'single', '[]', 'pending')";
  // The ID is new and only the name repeats, so the violation is on the name and not on the
  // primary key.
  const core::Status duplicate = db_->Exec(Bg(), insert, {std::string("x1"), std::string("a.example.com")}).status();
  EXPECT_TRUE(IsConflict(duplicate)) << duplicate.message();
  // The monostate binds as SQL NULL for the name. That breaks a constraint too, but not
  // uniqueness, so treating every constraint error as a conflict would fail here.
  const core::Status not_null = db_->Exec(Bg(), insert, {std::string("x2"), std::monostate{}}).status();
  ASSERT_FALSE(not_null.ok());
  EXPECT_FALSE(IsConflict(not_null)) << not_null.message();
  // The text copies the wording of both MySQL and SQLite but carries no driver code, so matching
  // on words would wrongly call it a conflict.
  EXPECT_FALSE(IsConflict(core::Status::Error("Duplicate entry 'a' for key 'name' (UNIQUE constraint failed)")));
  EXPECT_FALSE(IsConflict(core::Status::OK()));
  EXPECT_FALSE(IsNotFound(core::Status::OK()));
}

// One holder per domain: refused while live, renewable only by the holder of
// the current generation, taken over once expired, freed by its holder.
TEST_P(RepositoryTest, DomainOperationLeases) {
  SQLLeaseRepository leases(db_);
  const core::TimePoint t0 = env_.Now();
  const auto ttl = seconds(60);

  auto a = leases.Take(Bg(), "d1", "inst-a/op1", "task-1", t0, ttl);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->generation, 1);
  EXPECT_EQ(a->expires_at, t0 + ttl);

  // The lease taken at t0 runs to 60 s, so at 59 s it still blocks another owner.
  auto refused = leases.Take(Bg(), "d1", "inst-b/op2", "", t0 + seconds(59), ttl);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Has(core::ErrorKind::kBusy));
  EXPECT_EQ(refused.status().message().rfind(kDomainBusyMessage, 0), 0u) << refused.status().message();
  EXPECT_NE(refused.status().message().find("task-1"), std::string::npos) << "names the running task";
  EXPECT_TRUE(leases.Take(Bg(), "d2", "inst-b/op3", "", t0, ttl).ok()) << "another domain is independent";

  // Renewed at 50 s, the lease outlives its first expiry.
  ASSERT_TRUE(leases.Renew(Bg(), &*a, t0 + seconds(50), ttl).ok());
  // Renewal at 50 s moved the expiry to 110 s, so a taker at 100 s is refused even though the
  // first expiry at 60 s has passed.
  EXPECT_FALSE(leases.Take(Bg(), "d1", "inst-b/op4", "", t0 + seconds(100), ttl).ok());

  // The holder stops renewing (crashed): at expiry another owner takes over
  // with the next generation, and the old holder is fenced off.
  auto b = leases.Take(Bg(), "d1", "inst-b/op5", "task-2", t0 + seconds(110), ttl);
  ASSERT_TRUE(b.ok()) << b.status().message();
  // Exactly at 110 s the lease counts as expired. The generation is 2 although two takes were
  // refused in between, so a refused take uses up no number.
  EXPECT_EQ(b->generation, 2);
  // A copy, because Renew takes a pointer to the lease and `a` is needed unchanged for the release
  // below.
  DomainLease stale = *a;
  const core::Status lost = leases.Renew(Bg(), &stale, t0 + seconds(111), ttl);
  EXPECT_TRUE(lost.Has(core::ErrorKind::kConflict)) << lost.message();
  // Releasing a lost lease reports success but must not touch the new holder's. The next take, at
  // 112 s, shows it: b holds until 170 s and still blocks.
  ASSERT_TRUE(leases.Release(Bg(), *a).ok());
  EXPECT_FALSE(leases.Take(Bg(), "d1", "inst-a/op6", "", t0 + seconds(112), ttl).ok()) << "stale release freed it";

  // Same owner text, older generation: still fenced.
  DomainLease old_generation = *b;
  // Owner and domain still match the live lease and only the number is behind, so the generation
  // itself has to be compared.
  old_generation.generation = 1;
  EXPECT_FALSE(leases.Renew(Bg(), &old_generation, t0 + seconds(113), ttl).ok());

  ASSERT_TRUE(leases.Release(Bg(), *b).ok());
  const core::Status after_release = leases.Renew(Bg(), &*b, t0 + seconds(114), ttl);
  EXPECT_TRUE(after_release.Has(core::ErrorKind::kConflict)) << "a released lease cannot be renewed";
  auto c = leases.Take(Bg(), "d1", "inst-a/op7", "", t0 + seconds(115), ttl);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The count goes on to 3 after a release, so releasing must not reset the stored number.
  // Otherwise an old holder's generation could match again.
  EXPECT_EQ(c->generation, 3) << "generations never repeat";

  // A restart frees what the installation's previous run held, nothing else.
  ASSERT_TRUE(leases.Take(Bg(), "d3", "inst-b/op10", "", t0 + seconds(115), ttl).ok());
  auto freed = leases.ReleaseOwnedBy(Bg(), "inst-a/");
  ASSERT_TRUE(freed.ok()) << freed.status().message();
  // Only the lease on d1 has an owner that starts with "inst-a/". The slash belongs to the prefix
  // and keeps it from matching an installation whose name merely begins the same way.
  EXPECT_EQ(*freed, 1);
  EXPECT_TRUE(leases.Take(Bg(), "d1", "inst-c/op8", "", t0 + seconds(116), ttl).ok());
  EXPECT_FALSE(leases.Take(Bg(), "d3", "inst-c/op9", "", t0 + seconds(116), ttl).ok()) << "inst-b still holds d3";
}

// Racing takers on one free domain: exactly one wins.
TEST_P(RepositoryTest, ConcurrentLeaseTakes) {
  SQLLeaseRepository leases(db_);
  const core::TimePoint t0 = env_.Now();
  constexpr int kRounds = 10;
  constexpr int kTakers = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A new name each round means the takers race for a domain that has had no lease yet, where
    // several of them may try to create it at once.
    const std::string domain = "race-" + std::to_string(round);
    std::atomic<int> won{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTakers; ++i) {
      threads.emplace_back([&, i] {
        // The takers all use the same instant, so a lease cannot expire during the round and let a
        // second one win.
        auto taken = leases.Take(Bg(), domain, "inst/op-" + std::to_string(i), "", t0, seconds(60));
        if (taken.ok()) {
          ++won;
        } else if (taken.status().Has(core::ErrorKind::kBusy)) {
          ++busy;
        } else {
          // Losing must show up as busy. Any other error, such as a lock failure or a duplicate
          // key, is a test failure and not a normal loss.
          ADD_FAILURE() << taken.status().message();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1) << domain;
    EXPECT_EQ(busy.load(), kTakers - 1) << domain;
  }
}

// Renewal states round-trip every field (instants to the millisecond, none
// as none), are replaced whole, and go with their domain.
TEST_P(RepositoryTest, RenewalStates) {
  SQLDomainRepository domains(db_, &env_);
  SQLRenewalStateRepository states(db_);
  const domain::Domain d = NewDomain("ari.example.com");
  ASSERT_TRUE(domains.Create(Bg(), d).ok());
  const core::TimePoint t0 = env_.Now();

  domain::RenewalState full;
  full.domain_id = d.id;
  full.certificate_id = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";
  full.not_before = t0;
  full.not_after = t0 + hours(24 * 6);
  // The odd 123 ms would be lost if instants were stored in whole seconds.
  full.window_start = t0 + hours(72) + std::chrono::milliseconds(123);
  full.window_end = t0 + hours(96);
  full.renew_at = t0 + hours(80);
  // Over 1500 characters, so a column too short for it would cut the value or reject the row.
  full.explanation_url = "https://ca.example/incident/" + std::string(1500, 'x');
  full.next_poll_at = t0 + hours(12);
  full.failures = 3;
  full.retry_at = t0 + hours(4);
  full.last_attempt_at = t0 - minutes(5);
  full.last_error = "续期失败（已尝试 3 次）：ACME 订单失败";
  domain::RenewalState bare;
  bare.domain_id = "no-such-domain";  // states need no domain row (orphans are ignored by readers)

  ASSERT_TRUE(states.Put(Bg(), full).ok());
  ASSERT_TRUE(states.Put(Bg(), bare).ok());
  auto listed = states.List(Bg());
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<domain::RenewalState> want{full, bare};
  // The domain's ID is generated, so whether it sorts before "no-such-domain" is not known in
  // advance. List answers in ID order, and the expected pair is sorted to match.
  if (want[0].domain_id > want[1].domain_id) std::swap(want[0], want[1]);
  EXPECT_EQ(*listed, want);
  auto some = states.ListFor(Bg(), {d.id, "missing", d.id});
  ASSERT_TRUE(some.ok()) << some.status().message();
  // The ID asked for twice gives one state, and the unknown one is left out without an error.
  EXPECT_EQ(*some, std::vector<domain::RenewalState>{full});
  // More IDs than one statement takes.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("filler-" + std::to_string(i));
  // The only ID with a stored state comes last, after 1200 that have none, so it is found only if
  // the final batch is queried too.
  many.push_back("no-such-domain");
  EXPECT_EQ(states.ListFor(Bg(), many).value(), std::vector<domain::RenewalState>{bare});

  // Some fields are emptied and the others keep their values. A Put that skipped empty fields
  // would leave the old window in place and fail the comparison.
  domain::RenewalState replaced = full;
  replaced.window_start.reset();
  replaced.window_end.reset();
  replaced.renew_at.reset();
  replaced.failures = 0;
  ASSERT_TRUE(states.Put(Bg(), replaced).ok());
  EXPECT_EQ(states.Get(Bg(), d.id).value(), replaced);
  EXPECT_TRUE(IsNotFound(states.Get(Bg(), "missing").status()));
  ASSERT_TRUE(domains.Delete(Bg(), d.id).ok());
  listed = states.List(Bg());
  ASSERT_TRUE(listed.ok());
  // Deleting the domain took its state with it, while the state of the other ID stays.
  EXPECT_EQ(*listed, std::vector<domain::RenewalState>{bare});
}

INSTANTIATE_TEST_SUITE_P(Dialects, RepositoryTest,
                         ::testing::Values(Dialect::kSQLiteFile, Dialect::kSQLiteMemory, Dialect::kMySQL),
                         database::testing::DialectName);
// gtest instantiates parameterised suites by name, so the derived fixture needs its own line: the
// one for RepositoryTest does not cover its tests.
INSTANTIATE_TEST_SUITE_P(Dialects, DomainListTest,
                         ::testing::Values(Dialect::kSQLiteFile, Dialect::kSQLiteMemory, Dialect::kMySQL),
                         database::testing::DialectName);

}  // namespace
}  // namespace kelpo::repository
