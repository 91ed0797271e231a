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

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  std::string tmpl = JoinPath({dir, "." + BaseName(path) + ".tmp-XXXXXX"});
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) return Status::FromErrno("create temporary file in " + dir, errno);
  auto fail = [&](Status s) {
    ::unlink(tmpl.c_str());
    return s;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(Status::FromErrno("chmod " + tmpl, errno));
  if (Status s = WriteAll(fd.get(), data); !s.ok()) return fail(s);
  if (::fsync(fd.get()) != 0) return fail(Status::FromErrno("fsync " + tmpl, errno));
  if (::close(fd.release()) != 0) return fail(Status::FromErrno("close " + tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(Status::FromErrno("rename " + path, errno));
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());  // best effort: some file systems refuse directory fsync
  return Status();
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
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  const std::string clean = CleanPath(dir);
  std::string cur;
  for (size_t i = 0; i <= clean.size(); ++i) {
    if (i == clean.size() || (clean[i] == '/' && i > 0)) {
      cur = clean.substr(0, i);
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Status::FromErrno("mkdir " + cur, errno);
      }
    }
  }
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) return Status::FromErrno("stat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + clean + ": not a directory");
  return Status();
}

}  // namespace kelpo::core
