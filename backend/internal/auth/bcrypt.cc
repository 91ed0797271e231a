/*
 * Creates and verifies bcrypt digests with libxcrypt's reentrant calls. HashPassword turns random
 * bytes into a setting string and hashes with it; CheckPassword hashes the candidate with the
 * stored digest as the setting and compares the two results. IsBcryptDigest guards that second
 * path, so other schemes known to crypt_r are not reached through a stored value.
 */
#include "backend/internal/auth/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>

namespace kelpo::auth {
namespace {

constexpr int kSaltBytes = 16;

bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

}  // namespace

core::Result<std::string> HashPassword(std::string_view password, core::Env* env) {
  std::array<uint8_t, kSaltBytes> random{};
  if (core::Status s = env->RandomBytes(random); !s.ok()) return core::Status::Wrap("生成密码摘要失败：", s);
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(random.data()), kSaltBytes,
                       setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return core::Status::FromErrno("生成密码摘要失败：crypt_gensalt", errno);
  }
  // crypt_r needs a terminated C string, which a string_view does not promise.
  const std::string secret(password);
  // crypt_data is large (~32 KiB); keep it off the stack of request threads.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(secret.c_str(), setting.data(), data.get());
  // libxcrypt may report failure with a string starting with "*" instead of a null pointer, so
  // both are tested.
  if (out == nullptr || out[0] == '*') return core::Status::Error("生成密码摘要失败");
  return std::string(out);
}

bool CheckPassword(std::string_view digest, std::string_view password) {
  if (!IsBcryptDigest(digest)) return false;
  const std::string secret(password), setting(digest);
  auto data = std::make_unique<crypt_data>();
  // The digest serves as its own setting: crypt_r takes prefix, cost and salt from its start, so
  // equal passwords give an equal string.
  const char* out = crypt_r(secret.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const std::string_view computed(out);
  // The size test comes first because CRYPTO_memcmp reads digest.size() bytes from both sides.
  return computed.size() == digest.size() && CRYPTO_memcmp(computed.data(), digest.data(), digest.size()) == 0;
}

bool IsBcryptDigest(std::string_view d) {
  if (d.size() < 4 || d[0] != '$' || d[1] != '2') return false;
  size_t i = 2;
  // In "$2$" the index stays at 2; in "$2b$" it moves to 3, so both forms meet the same "$" test
  // next.
  if (d[i] != '$') ++i;  // minor version letter
  if (i >= d.size() || d[i] != '$') return false;
  std::string_view rest = d.substr(i + 1);
  // For "$2b$10$" plus the tail, rest is "10$" followed by 53 characters, 56 in total.
  if (rest.size() != 3 + 53 || rest[2] != '$') return false;
  if (rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') return false;
  const int cost = (rest[0] - '0') * 10 + (rest[1] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : rest.substr(3)) {
    if (!IsBase64Char(c)) return false;
  }
  return true;
}

}  // namespace kelpo::auth
