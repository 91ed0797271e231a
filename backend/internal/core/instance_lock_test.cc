/*
 * Checks that a lock file admits one holder at a time, and tells a clean release from a crash.
 * Within one process, the destructor of the lock removes the file. For the crash, a forked child
 * takes the lock, reports through a pipe and is killed, so the file stays while the kernel drops
 * the lock.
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

// A lock file's path in a fresh directory, removed with the directory.
class TempLockPath {
 public:
  // mkdtemp replaces the XXXXXX in place, so dir_ ends up holding the real directory name.
  TempLockPath() : dir_(std::filesystem::temp_directory_path() / "kelpo-lock-XXXXXX") {
    if (::mkdtemp(dir_.data()) == nullptr) std::abort();
  }
  ~TempLockPath() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempLockPath(const TempLockPath&) = delete;
  TempLockPath& operator=(const TempLockPath&) = delete;
  std::string path() const { return dir_ + "/kelpo.lock"; }

 private:
  std::string dir_;
};

TEST(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
  // Declared before the locks, so it is destroyed after them and the directory outlives their
  // unlink.
  const TempLockPath temp;
  const std::string path = temp.path();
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
  const TempLockPath temp;
  const std::string path = temp.path();
  int ready[2];
  // The parent's read blocks until the child has tried the lock, so the checks below cannot run
  // too early.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = InstanceLock::Acquire(path);
    const char c = held.ok() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // A refused Acquire builds no InstanceLock, so nothing unlinks the child's file, which Held
  // looks up next.
  EXPECT_FALSE(InstanceLock::Acquire(path).ok());
  EXPECT_TRUE(InstanceLock::Held(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructor, hence no unlink; waitpid has made sure that the child is gone.
  ASSERT_TRUE(std::filesystem::exists(path));  // left behind by the crash
  EXPECT_FALSE(InstanceLock::Held(path));      // and held by nobody
  EXPECT_TRUE(InstanceLock::Acquire(path).ok());
  const TempLockPath empty;
  EXPECT_FALSE(InstanceLock::Held(empty.path()));  // no file at all
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kelpo::core
