/*
 * Tests the daily log writer against real files in a scratch directory, with a fake clock and a
 * fixed UTC+8 zone. Tests prepare files and modification times, open a writer, move the clock and
 * then compare file contents, names and modes. They cover rotation at local midnight and at
 * restart, archive numbering and its limit, the daily cap, retention, refused active paths and
 * closing. Because file times come from the system and not from the fake clock, tests that depend
 * on a file's age set it explicitly, usually before opening the writer.
 */
#include "backend/internal/logging/daily_file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/logging/test_support.h"

namespace kelpo::logging {
namespace {

using testing::Local;
using testing::ReadFile;
using testing::SetModTime;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

class DailyFileWriterTest : public ::testing::Test {
 protected:
  // The zone is set before the clock, because Local converts with the current zone. One minute
  // before midnight, a two-minute advance is enough to change the day.
  void SetUp() override {
    testing::UseChinaStandardTime();
    env_.Set(Local(2026, 3, 10, 23, 59));
  }

  // Returns null after recording the failure, so callers check the pointer with ASSERT_TRUE before
  // using it.
  std::unique_ptr<DailyFileWriter> OpenWriter(DailyFileOptions options = {}) {
    options.env = &env_;
    auto w = DailyFileWriter::Open(dir_.path(), options);
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? std::move(*w) : nullptr;
  }
  // Returns an OK status, with no expected message, if opening unexpectedly succeeds; the caller's
  // comparison then fails.
  core::Status OpenError(DailyFileOptions options = {}) {
    options.env = &env_;
    auto w = DailyFileWriter::Open(dir_.path(), options);
    return w.ok() ? core::Status() : w.status();
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  core::FakeEnv env_;
  TempDir dir_;
};

TEST(LogArchiveNameTest, OnlyDatedArchivesMatch) {
  for (const char* name : {"kelpo-20260310.log", "kelpo-20260310-01.log", "kelpo-20260310-99.log"}) {
    EXPECT_TRUE(IsArchivedLogName(name)) << name;
  }
  // The near misses include a seven-digit date, numbers of one and three digits, a letter among
  // the digits, a wrong separator and extra text at either end.
  for (const char* name : {"kelpo.log", "kelpo-2026031.log", "kelpo-20260310-1.log", "kelpo-20260310-001.log",
                           "kelpo-20260310.log.gz", "kelpo-2026031a.log", "Kelpo-20260310.log", "xkelpo-20260310.log",
                           "kelpo-20260310_01.log", "notes.txt"}) {
    EXPECT_FALSE(IsArchivedLogName(name)) << name;
  }
}

TEST_F(DailyFileWriterTest, CreatesOwnerOnlyDirectoryAndFile) {
  const std::string nested = Path("a/b/logs");
  // Opens a path whose parents do not exist either, so the whole chain has to be created.
  auto w = DailyFileWriter::Open(nested, {.env = &env_});
  ASSERT_TRUE(w.ok()) << w.status().message();
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((nested + "/kelpo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DailyFileWriterTest, OptionsMustBePositive) {
  EXPECT_EQ(OpenError({.max_daily_bytes = 0}).message(), "日志每日容量上限必须大于 0");
  EXPECT_EQ(OpenError({.retention_days = 0}).message(), "日志保留天数必须大于 0");
  // A regular file stands where a parent directory is needed, so creating the directory fails.
  WriteFile(Path("file"), "x");
  auto w = DailyFileWriter::Open(Path("file/logs"), {.env = &env_});
  ASSERT_FALSE(w.ok());
  // Only the start is compared, since the rest of the message comes from the failed system
  // operation.
  EXPECT_EQ(w.status().message().rfind("创建日志目录失败：", 0), 0u) << w.status().message();
}

TEST_F(DailyFileWriterTest, FirstWriteAfterLocalMidnightArchivesPreviousDay) {
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  // Fifteen characters and the line end make 16 bytes.
  ASSERT_EQ(*w->Write("before midnight\n"), 16u);
  env_.Advance(std::chrono::minutes(2));  // 00:01 on 11 March, local time
  ASSERT_TRUE(w->Write("after midnight\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo-20260310.log")), "before midnight\n");
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "after midnight\n");
}

TEST_F(DailyFileWriterTest, DayIsTheLocalCalendarDayNotUTC) {
  // 16:30 UTC on 10 March is already 00:30 on 11 March at UTC+8.
  env_.Set(core::TimePoint(std::chrono::seconds(1773160200)));  // 2026-03-10T16:30:00Z
  EXPECT_EQ(LocalDay(env_.Now()), "20260311");
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x\n").ok());
  env_.Advance(std::chrono::hours(7));  // 07:30 on 11 March locally
  ASSERT_TRUE(w->Write("y\n").ok());
  EXPECT_FALSE(fs::exists(Path("kelpo-20260311.log")));
  // Now 00:30 on 12 March locally, so this write archives the file under 11 March. Naming by UTC
  // day would have given 10 March.
  env_.Advance(std::chrono::hours(17));
  ASSERT_TRUE(w->Write("z\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo-20260311.log")), "x\ny\n");
}

TEST_F(DailyFileWriterTest, RestartOnLaterDayArchivesUnderModificationDay) {
  WriteFile(Path("kelpo.log"), "old run\n");
  // Last modified three days before the fake clock's day; the archive must carry 7 March, not the
  // day of the restart.
  SetModTime(Path("kelpo.log"), Local(2026, 3, 7, 18));
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  EXPECT_EQ(ReadFile(Path("kelpo-20260307.log")), "old run\n");
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "");
  ASSERT_TRUE(w->Write("new run\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "new run\n");
}

TEST_F(DailyFileWriterTest, RestartOnSameDayAppends) {
  WriteFile(Path("kelpo.log"), "earlier\n");
  // Early on the same local day, so opening keeps the file in place and appends to it.
  SetModTime(Path("kelpo.log"), Local(2026, 3, 10, 1));
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("later\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "earlier\nlater\n");
  EXPECT_FALSE(fs::exists(Path("kelpo-20260310.log")));
}

TEST_F(DailyFileWriterTest, ArchivesOfOneDayAreNumbered) {
  WriteFile(Path("kelpo-20260307.log"), "first");
  WriteFile(Path("kelpo-20260307-01.log"), "second");
  // Times three days before the fake clock keep both archives inside the 30-day retention,
  // whatever the machine's own date.
  SetModTime(Path("kelpo-20260307.log"), Local(2026, 3, 7, 8));
  SetModTime(Path("kelpo-20260307-01.log"), Local(2026, 3, 7, 9));
  WriteFile(Path("kelpo.log"), "third");
  SetModTime(Path("kelpo.log"), Local(2026, 3, 7, 18));
  ASSERT_TRUE(OpenWriter());
  // The plain name and -01 are taken, so the search stops at -02 and leaves the earlier archives
  // as they were.
  EXPECT_EQ(ReadFile(Path("kelpo-20260307-02.log")), "third");
  EXPECT_EQ(ReadFile(Path("kelpo-20260307.log")), "first");
  EXPECT_EQ(ReadFile(Path("kelpo-20260307-01.log")), "second");
}

TEST_F(DailyFileWriterTest, HundredArchivesOfOneDayStopRotation) {
  WriteFile(Path("kelpo-20260307.log"), "");
  // Together with the unnumbered file this makes 100 archives, which is kMaxArchivesPerDay.
  for (int i = 1; i <= 99; ++i) {
    WriteFile(Path("kelpo-20260307-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log"), "");
  }
  WriteFile(Path("kelpo.log"), "kept");
  SetModTime(Path("kelpo.log"), Local(2026, 3, 7, 18));
  EXPECT_EQ(OpenError().message(), "同一天的日志轮转文件数量已达到上限");
  // The failed rotation must leave the active file under its own name with its content.
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "kept");

  // The same limit applies when a running writer crosses midnight.
  fs::remove(Path("kelpo-20260307-99.log"));
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  EXPECT_EQ(ReadFile(Path("kelpo-20260307-99.log")), "kept");
  // Uses up the names for 10 March while the writer is open, so that its next rotation finds none
  // free.
  for (int i = 1; i <= 99; ++i) {
    WriteFile(Path("kelpo-20260310-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log"), "");
  }
  WriteFile(Path("kelpo-20260310.log"), "");
  ASSERT_TRUE(w->Write("late\n").ok());
  env_.Advance(std::chrono::minutes(2));
  // The day has changed, so Write tries to rotate before appending. Rotation fails, and the new
  // record must not end up in the old day's file.
  auto r = w->Write("next day\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "同一天的日志轮转文件数量已达到上限");
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "late\n");
}

TEST_F(DailyFileWriterTest, DailyCapBoundary) {
  struct Case {
    size_t record;
    bool written;
  };
  for (const Case c : {Case{10, true}, Case{11, false}}) {
    // A fresh directory for each case, so the first record cannot affect the space left for the
    // second.
    TempDir dir;
    const std::string active = dir.Path("kelpo.log");
    {
      std::ofstream f(active, std::ios::binary);
    }
    // Extends the empty file to 10 bytes below the cap of 5242880 without writing the data.
    ASSERT_EQ(::truncate(active.c_str(), 5242870), 0);
    // Keeps the file on the fake clock's day; otherwise opening could archive it and start again
    // from size zero.
    SetModTime(active, env_.Now());
    auto w = DailyFileWriter::Open(dir.path(), {.env = &env_});
    ASSERT_TRUE(w.ok()) << w.status().message();
    auto n = (*w)->Write(std::string(c.record, 'x'));
    ASSERT_TRUE(n.ok()) << c.record;
    // A dropped record reports its full length too, so only the file size below shows the
    // difference.
    EXPECT_EQ(*n, c.record);
    EXPECT_EQ(fs::file_size(active), c.written ? 5242880u : 5242870u) << c.record;
  }
}

TEST_F(DailyFileWriterTest, CapResetsOnTheNextDay) {
  auto w = OpenWriter({.max_daily_bytes = 8});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("1234\n").ok());
  ASSERT_TRUE(w->Write("5678\n").ok());  // dropped: 5 + 5 > 8
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "1234\n");
  // 00:59 on the next day: the first file is archived and the count starts from the new, empty
  // one.
  env_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(w->Write("5678\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "5678\n");
}

TEST_F(DailyFileWriterTest, RetentionByModificationTime) {
  const core::TimePoint now = env_.Now();
  // Whole days of 24 hours match calendar days here because the test zone has no daylight saving.
  // The cutoff is 8 February 23:59, so an age of 31 days is expired and 29 is not.
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  struct File {
    const char* name;
    int age_days;
    bool kept;
  };
  const File files[] = {
      {"kelpo-20260207.log", 31, false},
      {"kelpo-20260209-03.log", 31, false},
      {"kelpo-20260209.log", 29, true},
      // The date in the name does not matter, only the modification time.
      {"kelpo-20260309.log", 40, false},
      {"kelpo-20200101.log", 1, true},
      // Names outside the archive pattern are never touched.
      {"kelpo-2026020.log", 60, true},
      {"kelpo-20260101.log.gz", 60, true},
      {"kelpo-20260101-001.log", 60, true},
      {"app.log", 60, true},
  };
  for (const File& f : files) {
    WriteFile(Path(f.name), "x");
    SetModTime(Path(f.name), now - days(f.age_days));
  }
  // An old matching name that is not a regular file stays as well.
  WriteFile(Path("target"), "t");
  fs::create_symlink(Path("target"), Path("kelpo-20260101.log"));
  // Changes the time of the link itself, not of its target, so that only the file type check can
  // keep it.
  SetModTime(Path("kelpo-20260101.log"), now - days(60), /*follow=*/false);
  fs::create_directory(Path("kelpo-20260102.log"));
  SetModTime(Path("kelpo-20260102.log"), now - days(60));

  // Opening alone runs the cleanup; no write is needed.
  ASSERT_TRUE(OpenWriter());
  for (const File& f : files) EXPECT_EQ(fs::exists(Path(f.name)), f.kept) << f.name;
  EXPECT_TRUE(fs::is_symlink(Path("kelpo-20260101.log")));
  EXPECT_TRUE(fs::is_directory(Path("kelpo-20260102.log")));
}

TEST_F(DailyFileWriterTest, RetentionRunsAgainAtDayChange) {
  WriteFile(Path("kelpo-20260209.log"), "x");
  // Aged 29.5 days when the writer opens, so it is kept; a day later it is 30.5 days old and the
  // cleanup after rotation removes it.
  SetModTime(Path("kelpo-20260209.log"), env_.Now() - std::chrono::hours(24 * 29 + 12));
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  EXPECT_TRUE(fs::exists(Path("kelpo-20260209.log")));
  env_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(w->Write("x\n").ok());
  EXPECT_FALSE(fs::exists(Path("kelpo-20260209.log")));
}

TEST_F(DailyFileWriterTest, RefusesSymbolicLinkOrOtherSpecialActivePath) {
  WriteFile(Path("elsewhere"), "secret");
  fs::create_symlink(Path("elsewhere"), Path("kelpo.log"));
  EXPECT_EQ(OpenError().message(), "活动日志路径必须是普通文件，不能使用符号链接");
  // The link's target must be neither written to nor emptied.
  EXPECT_EQ(ReadFile(Path("elsewhere")), "secret");

  fs::remove(Path("kelpo.log"));
  // A directory fails the same regular-file check as the link.
  fs::create_directory(Path("kelpo.log"));
  EXPECT_EQ(OpenError().message(), "活动日志路径必须是普通文件，不能使用符号链接");
}

TEST_F(DailyFileWriterTest, CloseIsIdempotentAndEndsWriting) {
  auto w = OpenWriter();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("a\n").ok());
  EXPECT_TRUE(w->Close().ok());
  // The second call finds no open descriptor and returns OK.
  EXPECT_TRUE(w->Close().ok());
  EXPECT_FALSE(w->Write("b\n").ok());
  EXPECT_EQ(ReadFile(Path("kelpo.log")), "a\n");
}

}  // namespace
}  // namespace kelpo::logging
