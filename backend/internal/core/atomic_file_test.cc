#include "backend/internal/core/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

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
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "new");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);
  auto missing = ReadFile((dir / "none").string());
  EXPECT_TRUE(missing.status().Has(ErrorKind::kFileNotExist));
  // Writing into a missing directory fails and creates nothing.
  EXPECT_FALSE(WriteFileAtomic((dir / "nodir" / "f").string(), "x", 0600).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpo::core
