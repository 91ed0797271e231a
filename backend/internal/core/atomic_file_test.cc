/*
 * Runs the file helpers against real directories below the system's temporary directory and checks
 * contents, modes, directory entries and reported steps. The directory names join a label for the
 * test with the process id, so tests and parallel runs stay apart. The tree is removed at the
 * start as well as at the end, because a failed ASSERT returns before the final removal.
 */
#include "backend/internal/core/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesContentWithModeAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("kelpo-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs((dir / "a" / "b").string(), 0700).ok());
  std::string path = (dir / "a" / "b" / "f.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600).ok());
  // The second write meets an existing target, which exercises replacement by rename rather than
  // plain creation.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "new");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "a" / "b")) ++entries;
  // A single entry means that f.json is there and both temporary files are gone.
  EXPECT_EQ(entries, 1);
  auto missing = ReadFile((dir / "none").string());
  EXPECT_TRUE(missing.status().Has(ErrorKind::kFileNotExist));
  // Writing into a missing directory fails and creates nothing.
  EXPECT_FALSE(WriteFileAtomic((dir / "nodir" / "f").string(), "x", 0600).ok());
  fs::remove_all(dir);
}

TEST(AtomicFile, FixedTemporaryExclusiveCreateAndStepReports) {
  fs::path dir = fs::temp_directory_path() / ("kelpo-durable-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir.string(), 0700).ok());
  const std::string path = (dir / "kelpo.json").string();
  // A stale fixed-name temporary with a loose mode is truncated and tightened.
  { std::ofstream(path + ".tmp") << "stale stale stale"; }
  fs::permissions(path + ".tmp", fs::perms::all);
  // Starts at a value other than kNone, so the check after the call proves that a successful write
  // resets it.
  WriteStep step = WriteStep::kWrite;
  ASSERT_TRUE(WriteFileDurably(path, "{}", {.mode = 0600, .temp_path = path + ".tmp"}, &step).ok());
  EXPECT_EQ(step, WriteStep::kNone);
  EXPECT_EQ(*ReadFile(path), "{}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  const std::string key = (dir / "master.key").string();
  ASSERT_TRUE(WriteFileDurably(key, "first", {.mode = 0600, .exclusive = true}).ok());
  // The temporary file is written in full before link() finds master.key in place, so the step
  // reported is kPlace and not kCreate.
  const Status again = WriteFileDurably(key, "second", {.mode = 0600, .exclusive = true}, &step);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(step, WriteStep::kPlace);
  EXPECT_EQ(*ReadFile(key), "first");
  // The two entries expected are kelpo.json and master.key.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // no temporary left by the refused create

  // The parent directory is missing, so making the temporary file fails before there is anything
  // to write or remove.
  EXPECT_FALSE(WriteFileDurably((dir / "none" / "f").string(), "x", {}, &step).ok());
  EXPECT_EQ(step, WriteStep::kCreate);
  fs::remove_all(dir);
}

TEST(AtomicFile, PrivateDirectoriesAreCreatedAndTightened) {
  fs::path dir = fs::temp_directory_path() / ("kelpo-private-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakePrivateDirs((dir / "new").string()).ok());
  ASSERT_TRUE(MakeDirs((dir / "loose").string(), 0755).ok());
  // The mode passed to mkdir is reduced by the umask; setting it explicitly gives 0777 whatever
  // the umask is, so there is something to tighten.
  fs::permissions(dir / "loose", fs::perms::all);
  ASSERT_TRUE(MakePrivateDirs((dir / "loose").string()).ok());
  for (const char* name : {"new", "loose"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpo::core
