/*
 * Writes content to a temporary file, sets its mode, syncs and closes it, and only then gives it
 * the target's name; helpers for reading files and making directories stand beside that routine.
 * System call failures come back as Status values built from errno, so errno has to be read before
 * another call can overwrite it. Interrupted reads and writes are retried rather than reported.
 */
#include "backend/internal/core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::core {
namespace {

// write() may accept fewer bytes than it was given, so the accepted prefix is dropped and the rest
// tried again: 10 bytes with 4 accepted leave 6. Empty data returns OK without a call.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

Status WriteFileDurably(const std::string& path, std::string_view data, const WriteOptions& options,
                        WriteStep* failed) {
  WriteStep step_storage = WriteStep::kNone;
  WriteStep& step = failed != nullptr ? *failed : step_storage;
  step = WriteStep::kNone;
  const std::string dir = DirName(path);
  std::string tmp = options.temp_path;
  UniqueFd fd;
  if (tmp.empty()) {
    tmp = JoinPath({dir, "." + BaseName(path) + ".tmp-XXXXXX"});
    // mkostemp replaces the XXXXXX inside tmp itself, so from here on tmp holds the real name that
    // unlink, link and rename need.
    fd = UniqueFd(::mkostemp(tmp.data(), O_CLOEXEC));
  } else {
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (fd.get() < 0) {
    step = WriteStep::kCreate;
    return Status::FromErrno("create temporary file in " + dir, errno);
  }
  // The Status argument is built, and errno read, before this body runs; the close and unlink in
  // here could change errno.
  auto fail = [&](WriteStep at, Status s) {
    step = at;
    fd = UniqueFd();
    ::unlink(tmp.c_str());
    return s;
  };
  // fchmod also tightens a stale fixed-name temporary file.
  if (::fchmod(fd.get(), options.mode) != 0) return fail(WriteStep::kChmod, Status::FromErrno("chmod " + tmp, errno));
  if (Status s = WriteAll(fd.get(), data); !s.ok()) return fail(WriteStep::kWrite, s);
  if (::fsync(fd.get()) != 0) return fail(WriteStep::kSync, Status::FromErrno("fsync " + tmp, errno));
  // release() gives up ownership first, so the descriptor is not closed a second time when fd is
  // reset or destroyed.
  if (::close(fd.release()) != 0) return fail(WriteStep::kClose, Status::FromErrno("close " + tmp, errno));
  if (options.exclusive) {
    // link() refuses an existing target instead of replacing it.
    const int rc = ::link(tmp.c_str(), path.c_str());
    // The temporary name goes away whether or not link() worked, so link's errno is kept here
    // before unlink can replace it.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      step = WriteStep::kPlace;
      return Status::FromErrno("create " + path, err);
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(WriteStep::kPlace, Status::FromErrno("rename " + path, errno));
  }
  SyncDirectory(dir);
  return Status();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileDurably(path, data, WriteOptions{.mode = mode});
}

void SyncDirectory(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Status::FromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read " + path, errno);
    }
    // A read of zero bytes is the end of the file, so an empty file yields an empty string, not an
    // error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  const std::string clean = CleanPath(dir);
  std::string cur;
  // Each prefix that ends at a slash is created, then the whole path: "/a/b" makes "/a" at i = 2
  // and "/a/b" at i = 4. The i > 0 test skips the leading slash, which would give an empty name.
  for (size_t i = 0; i <= clean.size(); ++i) {
    if (i == clean.size() || (clean[i] == '/' && i > 0)) {
      cur = clean.substr(0, i);
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Status::FromErrno("mkdir " + cur, errno);
      }
    }
  }
  struct stat st{};
  // mkdir also reports EEXIST when the name belongs to a regular file, so the final path is
  // checked to be a directory.
  if (::stat(clean.c_str(), &st) != 0) return Status::FromErrno("stat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + clean + ": not a directory");
  return Status();
}

Status MakePrivateDirs(const std::string& dir) {
  KELPO_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Status::FromErrno("stat " + dir, errno);
  // mkdir leaves the mode of an existing directory alone. With 0755 the mask gives 055 and chmod
  // runs; with 0700 it gives 0 and chmod is skipped. Parents are not tightened.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Status::FromErrno("chmod " + dir, errno);
  return Status();
}

}  // namespace kelpo::core
