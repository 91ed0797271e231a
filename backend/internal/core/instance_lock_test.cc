/*
 * Tests the lock within one process and across a fork. The first test checks that a second Acquire
 * conflicts and that the file disappears with its holder. The second kills a child holding the
 * lock and checks that the leftover file neither counts as held nor blocks a new Acquire.
 */
#include "backend/internal/core/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kelpo::core {
namespace {

std::string TempPath() {
  std::string dir = std::filesystem::temp_directory_path() / "kelpo-lock-XXXXXX";
  // mkdtemp replaces the X's in place and creates a new directory, so calls do not share a lock
  // file.
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/kelpo.lock";
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
  const std::string path = TempPath();
  {
    auto first = InstanceLock::Acquire(path);
    ASSERT_TRUE(first.ok()) << first.status().message();
    auto second = InstanceLock::Acquire(path);  // flock is per open file, so this conflicts in-process too
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.status().Has(ErrorKind::kConflict));
    EXPECT_NE(second.status().message().find(path), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = InstanceLock::Acquire(path);
  EXPECT_TRUE(again.ok());
}

TEST(InstanceLockTest, AKilledHolderLeavesAFileThatDoesNotBlock) {
  const std::string path = TempPath();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock stays held while the child pauses. SIGKILL runs no destructors, so the file is not
    // removed.
    auto held = InstanceLock::Acquire(path);
    const char c = held.ok() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has reported its Acquire result, so the checks below cannot run ahead
  // of the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(InstanceLock::Acquire(path).ok());
  EXPECT_TRUE(InstanceLock::Held(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(path));  // left behind by the crash
  EXPECT_FALSE(InstanceLock::Held(path));      // and held by nobody
  EXPECT_TRUE(InstanceLock::Acquire(path).ok());
  EXPECT_FALSE(InstanceLock::Held(TempPath()));  // no file at all
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kelpo::core
