/*
 * Appends log records to one active file and moves that file to a dated archive name when the
 * local day changes. Opening checks the options, prepares the directory, archives an active file
 * last modified on another day, opens the active file and then deletes expired archives; the first
 * write on a new day closes, rotates, reopens and cleans up. The methods ending in Locked share
 * the open descriptor, its day and its byte count, and expect mu_ to be held already. Calling
 * Write or Close from one of them would lock the mutex twice.
 */
#include "backend/internal/logging/daily_file_writer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::logging {
namespace {

using core::Status;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::TimePoint ModTime(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The same local wall-clock time `days` calendar days earlier.
core::TimePoint DaysBefore(core::TimePoint t, int days) {
  // Splits off the fraction of a second, which std::tm cannot hold, and adds it back at the end.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto frac = t - secs;
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // mktime accepts a day outside the month and normalises it: 10 March 2026 less 30 gives day -20
  // of March, which becomes 8 February.
  tm.tm_mday -= days;
  // Lets mktime work out whether daylight saving applies on the earlier date; today's flag could
  // shift the result by an hour.
  tm.tm_isdst = -1;
  const std::time_t earlier = std::mktime(&tm);
  return core::TimePoint(std::chrono::seconds(earlier)) + frac;
}

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

bool IsArchivedLogName(std::string_view name) {
  constexpr std::string_view kPrefix = "kelpo-", kSuffix = ".log";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix ends in '-' and the suffix starts with '.', so they cannot overlap in a short name
  // and the subtraction cannot go below zero.
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (middle.size() == 8) return AllDigits(middle);
  return middle.size() == 11 && AllDigits(middle.substr(0, 8)) && middle[8] == '-' && AllDigits(middle.substr(9));
}

std::string LocalDay(core::TimePoint t) {
  const std::time_t tt =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// active_path_ is built from directory_, which works because the class declares directory_ first
// and so initialises it first.
DailyFileWriter::DailyFileWriter(std::string directory, DailyFileOptions options)
    : directory_(std::move(directory)),
      active_path_(core::JoinPath({directory_, kActiveLogName})),
      max_daily_bytes_(options.max_daily_bytes),
      retention_days_(options.retention_days),
      env_(options.env != nullptr ? options.env : core::Env::Default()) {}

// A destructor cannot return the status, so a caller that must know about a failed sync or close
// has to call Close itself.
DailyFileWriter::~DailyFileWriter() { (void)Close(); }

core::Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::Open(const std::string& directory,
                                                                     DailyFileOptions options) {
  if (options.max_daily_bytes <= 0) return Status::Error("日志每日容量上限必须大于 0");
  if (options.retention_days <= 0) return Status::Error("日志保留天数必须大于 0");
  if (Status s = core::MakeDirs(directory, 0750); !s.ok()) return Status::Wrap("创建日志目录失败：", s);
  if (::chmod(directory.c_str(), 0750) != 0) {
    return Status::Wrap("设置日志目录权限失败：", Status::FromErrno("chmod " + directory, errno));
  }
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(directory, options));
  // Declared after w, so an early return releases the lock before w is destroyed; the destructor
  // calls Close, which takes the same mutex.
  std::lock_guard<std::mutex> lock(w->mu_);
  KELPO_RETURN_IF_ERROR(w->OpenAtStartLocked());
  if (Status s = w->CleanupExpiredLocked(); !s.ok()) {
    (void)w->CloseActiveLocked();
    w->closed_ = true;
    return s;
  }
  return w;
}

core::Status DailyFileWriter::OpenAtStartLocked() {
  const std::string today = LocalDay(env_->Now());
  struct stat st{};
  if (::lstat(active_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Status::Wrap("检查活动日志失败：", Status::FromErrno("lstat " + active_path_, errno));
    }
  } else {
    if (!S_ISREG(st.st_mode)) return Status::Error("活动日志路径必须是普通文件，不能使用符号链接");
    const std::string modified_day = LocalDay(ModTime(st));
    if (modified_day != today) KELPO_RETURN_IF_ERROR(RotateExistingLocked(modified_day));
  }
  return OpenActiveLocked(today);
}

core::Status DailyFileWriter::OpenActiveLocked(const std::string& today) {
  // O_NOFOLLOW: a link planted after the check above is refused, not followed.
  core::UniqueFd fd(::open(active_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Status::Wrap("打开活动日志失败：", Status::FromErrno("open " + active_path_, errno));
  // The mode given to open applies only to a newly created file and is reduced by the umask, so an
  // existing file gets its mode here.
  if (::fchmod(fd.get(), 0600) != 0) {
    return Status::Wrap("设置活动日志权限失败：", Status::FromErrno("chmod " + active_path_, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return Status::Wrap("读取活动日志状态失败：", Status::FromErrno("stat " + active_path_, errno));
  }
  // The members change only once every step has succeeded. After a failure day_ keeps its old
  // value, so the next Write on a new day tries again.
  fd_ = std::move(fd);
  day_ = today;
  // Starts from the file's present size, so bytes from an earlier run on the same day count
  // towards the cap.
  size_ = st.st_size;
  return Status();
}

core::Status DailyFileWriter::CloseActiveLocked() {
  if (fd_.get() < 0) return Status();
  // Closed here rather than by the holder, so a failed close is reported.
  const int fd = fd_.release();
  // The descriptor is closed even if the sync fails, and both messages are kept. fd_ is already
  // empty, so a second call returns OK.
  Status sync_err;
  if (::fsync(fd) != 0) sync_err = Status::FromErrno("sync " + active_path_, errno);
  Status close_err;
  if (::close(fd) != 0) close_err = Status::FromErrno("close " + active_path_, errno);
  if (!sync_err.ok() && !close_err.ok()) return Status::Error(sync_err.message() + "\n" + close_err.message());
  return sync_err.ok() ? close_err : sync_err;
}

core::Status DailyFileWriter::RotateExistingLocked(std::string day) {
  struct stat st{};
  if (::lstat(active_path_.c_str(), &st) != 0) {
    // Nothing to archive. This also lets a retry go on when an earlier attempt renamed the file
    // but could not open a new one.
    if (errno == ENOENT) return Status();
    return Status::Wrap("检查待轮转日志失败：", Status::FromErrno("lstat " + active_path_, errno));
  }
  if (day.empty()) day = LocalDay(env_->Now());
  for (int index = 0; index < kMaxArchivesPerDay; ++index) {
    std::string name = "kelpo-" + day;
    // The first archive of a day has no number; later ones get two digits, such as -07 or -42, the
    // form IsArchivedLogName accepts.
    if (index > 0) name += (index < 10 ? "-0" : "-") + std::to_string(index);
    name += ".log";
    const std::string candidate = core::JoinPath({directory_, name});
    struct stat existing{};
    // rename would replace an existing file, so a taken name is skipped. lstat also counts a
    // dangling link as taken.
    if (::lstat(candidate.c_str(), &existing) == 0) continue;
    if (errno != ENOENT) {
      return Status::Wrap("检查轮转日志失败：", Status::FromErrno("lstat " + candidate, errno));
    }
    if (::rename(active_path_.c_str(), candidate.c_str()) != 0) {
      return Status::Wrap("轮转活动日志失败：", Status::FromErrno("rename " + active_path_, errno));
    }
    return Status();
  }
  return Status::Error("同一天的日志轮转文件数量已达到上限");
}

core::Status DailyFileWriter::CleanupExpiredLocked() {
  Dir dir(::opendir(directory_.c_str()));
  if (dir.get() == nullptr) {
    return Status::Wrap("读取日志目录失败：", Status::FromErrno("open " + directory_, errno));
  }
  const core::TimePoint cutoff = DaysBefore(env_->Now(), retention_days_);
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Status::Wrap("读取日志目录失败：", Status::FromErrno("readdir " + directory_, errno));
      break;
    }
    const std::string name = entry->d_name;
    if (!IsArchivedLogName(name)) continue;
    const std::string path = core::JoinPath({directory_, name});
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return Status::Wrap("读取历史日志状态失败：", Status::FromErrno("lstat " + path, errno));
    }
    // A file modified exactly at the cutoff is kept.
    if (!S_ISREG(st.st_mode) || ModTime(st) >= cutoff) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::Wrap("删除过期日志失败：", Status::FromErrno("remove " + path, errno));
    }
  }
  return Status();
}

core::Result<size_t> DailyFileWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error("日志文件已关闭");
  const std::string today = LocalDay(env_->Now());
  if (today != day_) {
    if (Status s = CloseActiveLocked(); !s.ok()) return Status::Wrap("关闭活动日志失败：", s);
    KELPO_RETURN_IF_ERROR(RotateExistingLocked(day_));
    KELPO_RETURN_IF_ERROR(OpenActiveLocked(today));
    KELPO_RETURN_IF_ERROR(CleanupExpiredLocked());
  }
  if (fd_.get() < 0) return Status::Error("日志文件未打开");
  // Subtracting avoids overflow in the sum. With a cap of 5242880 and 5242870 bytes used, a record
  // of 10 bytes fits and one of 11 is dropped whole.
  if (max_daily_bytes_ - size_ < static_cast<int64_t>(p.size())) return p.size();
  size_t written = 0;
  // write may take only part of the record, so the loop continues from the first byte not yet
  // written.
  while (written < p.size()) {
    const ssize_t n = ::write(fd_.get(), p.data() + written, p.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes that reached the file before the error still count towards the cap.
      size_ += static_cast<int64_t>(written);
      return Status::FromErrno("write " + active_path_, errno);
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

core::Status DailyFileWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before closing, so writes are refused even if the sync or close reports an error.
  closed_ = true;
  return CloseActiveLocked();
}

}  // namespace kelpo::logging
