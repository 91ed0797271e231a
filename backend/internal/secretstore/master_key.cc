#include "backend/internal/secretstore/master_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/secretstore/aead.h"
#include "backend/internal/secretstore/base64.h"

namespace kelpo::secretstore {
namespace {

// Owns a descriptor and, until released, the temporary file behind it.
class TempFile {
 public:
  explicit TempFile(std::string dir) : path_(core::JoinPath({dir, ".master.key.tmp-XXXXXX"})) {
    fd_ = ::mkstemp(path_.data());
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());  // after link() the key keeps its own name
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  std::string path_;
  int fd_;
};

core::Status Errno(const std::string& what) { return core::Status::FromErrno(what, errno); }

core::Result<std::string> CreateKey(const std::string& path, core::Env* env) {
  std::array<uint8_t, kKeySize> key{};
  if (core::Status s = env->RandomBytes(key); !s.ok()) return core::Status::Wrap("生成配置主密钥失败：", s);
  const std::string raw(key.begin(), key.end());
  const std::string text = EncodeRawStd(raw);

  const std::string dir = core::DirName(path);
  TempFile tmp(dir);
  if (tmp.fd() < 0) return core::Status::Wrap("创建配置主密钥失败：", Errno("create " + tmp.path()));
  if (::fchmod(tmp.fd(), 0600) != 0) return core::Status::Wrap("创建配置主密钥失败：", Errno("chmod " + tmp.path()));
  if (::write(tmp.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(tmp.fd()) != 0) {
    return core::Status::Wrap("写入配置主密钥失败：", Errno("write " + tmp.path()));
  }
  if (tmp.Close() != 0) return core::Status::Wrap("关闭配置主密钥文件失败：", Errno("close " + tmp.path()));
  // link() fails with EEXIST instead of replacing: the exclusive create.
  if (::link(tmp.path().c_str(), path.c_str()) != 0) {
    return core::Status::Wrap("创建配置主密钥失败：", Errno("open " + path));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return raw;
}

}  // namespace

core::Result<std::string> LoadOrCreateMasterKey(const std::string& path, core::Env* env) {
  auto text = core::ReadFile(path);
  if (!text.ok()) {
    if (text.status().Has(core::ErrorKind::kFileNotExist)) return CreateKey(path, env);
    return core::Status::Wrap("读取配置主密钥失败：", text.status());
  }
  auto key = DecodeRawStd(*text);
  if (!key.ok() || key->size() != kKeySize) return core::Status::Error("配置主密钥格式无效");
  if (::chmod(path.c_str(), 0600) != 0) {
    return core::Status::Wrap("收紧配置主密钥权限失败：", Errno("chmod " + path));
  }
  return *key;
}

}  // namespace kelpo::secretstore
