/*
 * Supplies the key that protects the stored secrets. An existing file is read, decoded and checked
 * for length, and a new key is generated only when the file is absent.
 */
#include "backend/internal/secretstore/master_key.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/secretstore/aead.h"
#include "backend/internal/core/base64.h"

namespace kelpo::secretstore {
namespace {

core::Result<std::string> CreateKey(const std::string& path, core::Env* env) {
  std::array<uint8_t, kKeySize> key{};
  if (core::Status s = env->RandomBytes(key); !s.ok()) return core::Status::Wrap("生成配置主密钥失败：", s);
  const std::string raw(key.begin(), key.end());
  const std::string text = core::Base64RawEncode(raw);

  core::WriteStep step = core::WriteStep::kNone;
  // The exclusive write fails if a file has appeared at the path since it was read, so a key that
  // may already be in use is not overwritten.
  const core::Status written = core::WriteFileDurably(path, text, {.mode = 0600, .exclusive = true}, &step);
  if (!written.ok()) {
    switch (step) {
      case core::WriteStep::kWrite:
      case core::WriteStep::kSync:
        return core::Status::Wrap("写入配置主密钥失败：", written);
      case core::WriteStep::kClose:
        return core::Status::Wrap("关闭配置主密钥文件失败：", written);
      default:
        return core::Status::Wrap("创建配置主密钥失败：", written);
    }
  }
  // Hands back the raw bytes, the same form ReadMasterKey returns after decoding.
  return raw;
}

}  // namespace

core::Result<std::string> ReadMasterKey(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return core::Status::Wrap("读取配置主密钥失败：", text.status());
  auto key = core::Base64RawDecode(*text);
  // Bad Base64 and a wrong length give one message, which reveals nothing of the content.
  if (!key.ok() || key->size() != kKeySize) return core::Status::Error("配置主密钥格式无效");
  return *key;
}

core::Result<std::string> LoadOrCreateMasterKey(const std::string& path, core::Env* env) {
  auto key = ReadMasterKey(path);
  if (!key.ok()) {
    // Any other error is returned. Replacing a damaged or unreadable key would leave existing
    // entries impossible to decrypt.
    if (key.status().Has(core::ErrorKind::kFileNotExist)) return CreateKey(path, env);
    return key.status();
  }
  // Resets the mode on every load, in case it was loosened since; if that fails, the key is not
  // handed out.
  if (::chmod(path.c_str(), 0600) != 0) {
    return core::Status::Wrap("收紧配置主密钥权限失败：", core::Status::FromErrno("chmod " + path, errno));
  }
  return *key;
}

}  // namespace kelpo::secretstore
