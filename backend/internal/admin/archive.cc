/*
 * Packs files and directories into one passphrase-sealed archive and unpacks it again. Sealing
 * flattens the entries into a byte string, derives a key from the passphrase and a fresh salt, and
 * encrypts with the header as authenticated data. Opening goes the other way: it checks size,
 * magic, version and cost, derives the key, decrypts, and only then parses entries. Both
 * directions share the path rule, the cost range and the size limits, so what one writes the other
 * accepts.
 */
#include "backend/internal/admin/archive.h"

#include <openssl/evp.h>

#include <array>

#include "backend/internal/core/openssl_error.h"
#include "backend/internal/core/text.h"
#include "backend/internal/secretstore/aead.h"

namespace kelpo::admin {
namespace {

constexpr std::string_view kMagic = "KELPOBAK";
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kSaltSize = 16;
// The 4 covers the version, log2 N, r and p, one byte each; with a 12-byte nonce the header is 8 +
// 4 + 16 + 12 = 40 bytes.
constexpr size_t kHeaderSize = kMagic.size() + 4 + kSaltSize + secretstore::kNonceSize;
constexpr size_t kMaxPathBytes = 4096;
// scrypt needs 128 * r * N * p bytes; the accepted range stays below this.
constexpr uint64_t kScryptMaxMem = uint64_t{512} << 20;

// Callers must pass the cost through CostAccepted first: log2_n is a full byte, and shifting a
// 64-bit one by 64 or more is undefined.
core::Result<std::string> DeriveKey(std::string_view passphrase, std::string_view salt, KdfCost cost) {
  std::string key(secretstore::kKeySize, '\0');
  const uint64_t n = uint64_t{1} << cost.log2_n;
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, cost.r, cost.p, kScryptMaxMem, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return core::Status::Error(core::OpenSSLErrorText("由备份口令派生密钥失败"));
  }
  return key;
}

// At the upper end, N = 2^18 and r = 8 give scrypt a table of 128 * 8 * 262144 bytes, 256 MiB,
// which fits under kScryptMaxMem.
bool CostAccepted(KdfCost cost) {
  return cost.log2_n >= 10 && cost.log2_n <= 18 && cost.r >= 1 && cost.r <= 8 && cost.p >= 1 && cost.p <= 4;
}

// Writes the most significant byte first: 300 in 2 bytes becomes 01 2c. Higher bits that do not
// fit are dropped, so the caller must bound the value.
void PutInt(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads fixed-width integers and byte runs, refusing to run past the end.
class Reader {
 public:
  // Holds a view only, so the decrypted text must outlive the reader.
  explicit Reader(std::string_view data) : data_(data) {}
  bool Int(int bytes, uint64_t* out) {
    if (data_.size() < static_cast<size_t>(bytes)) return false;
    uint64_t v = 0;
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(bytes);
    *out = v;
    return true;
  }
  bool Bytes(uint64_t n, std::string* out) {
    // Compared before anything is copied, so a huge length field is refused without allocating for
    // it.
    if (data_.size() < n) return false;
    out->assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

core::Status Malformed(const std::string& why) {
  return core::Status::Wrap("备份文件内容无效：", core::Status::Error(why));
}

}  // namespace

const core::Status& BadPassphraseOrDamaged() {
  static const core::Status kStatus = core::Status::Error("备份口令错误或备份文件已损坏");
  return kStatus;
}

bool IsSafeArchivePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  size_t start = 0;
  // The `<=` gives a trailing slash one more round: "a/" leaves an empty last element, which is
  // refused. "a/b" ends with start at 4, past its size of 3.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

core::Result<std::string> SealArchive(const std::vector<ArchiveEntry>& entries, std::string_view passphrase,
                                      core::Env* env, KdfCost cost) {
  if (passphrase.empty()) return core::Status::Error("备份口令不能为空", core::ErrorKind::kInvalidArgument);
  if (!CostAccepted(cost)) return core::Status::Error("备份密钥派生参数无效", core::ErrorKind::kInvalidArgument);
  if (entries.size() > kMaxArchiveEntries) return core::Status::Error("备份条目过多");
  std::string plain;
  for (const ArchiveEntry& e : entries) {
    // The same rule as on opening; its limit of 4096 bytes also makes the path length fit the
    // 2-byte field.
    if (!IsSafeArchivePath(e.path)) return core::Status::Error("备份条目路径无效：" + e.path);
    plain.push_back(static_cast<char>(e.kind));
    PutInt(plain, e.path.size(), 2);
    plain += e.path;
    PutInt(plain, e.data.size(), 8);
    plain += e.data;
  }
  // One draw serves both: the first 16 bytes are the salt, the rest the nonce. They must be new
  // for each archive, as GCM breaks down when a nonce is repeated under one key.
  std::array<uint8_t, kSaltSize + secretstore::kNonceSize> random{};
  if (core::Status s = env->RandomBytes(random); !s.ok()) return core::Status::Wrap("生成备份随机数失败：", s);
  const std::string salt(random.begin(), random.begin() + kSaltSize);
  const std::string nonce(random.begin() + kSaltSize, random.end());
  std::string header(kMagic);
  header.push_back(static_cast<char>(kFormatVersion));
  header.push_back(static_cast<char>(cost.log2_n));
  header.push_back(static_cast<char>(cost.r));
  header.push_back(static_cast<char>(cost.p));
  header += salt;
  header += nonce;
  auto key = DeriveKey(passphrase, salt, cost);
  if (!key.ok()) return key.status();
  // The header has to be complete here, because every byte of it is bound into the tag.
  auto sealed = secretstore::Seal(*key, nonce, plain, header);
  if (!sealed.ok()) return core::Status::Wrap("加密备份失败：", sealed.status());
  // Measured after sealing so that the header and the tag count towards the limit OpenArchive
  // applies.
  if (header.size() + sealed->size() > kMaxArchiveBytes) return core::Status::Error("备份内容超过 1 GiB 上限");
  return header + *sealed;
}

core::Result<std::vector<ArchiveEntry>> OpenArchive(std::string_view archive, std::string_view passphrase) {
  if (archive.size() > kMaxArchiveBytes) return Malformed("文件超过 1 GiB 上限");
  // The minimum length keeps the fixed header offsets used below within bounds.
  if (archive.size() < kHeaderSize + secretstore::kTagSize || archive.substr(0, kMagic.size()) != kMagic) {
    return Malformed("不是 Kelpo 备份文件");
  }
  const std::string_view header = archive.substr(0, kHeaderSize);
  if (static_cast<uint8_t>(header[kMagic.size()]) != kFormatVersion) return Malformed("备份格式版本不受支持");
  const KdfCost cost{static_cast<uint8_t>(header[kMagic.size() + 1]), static_cast<uint8_t>(header[kMagic.size() + 2]),
                     static_cast<uint8_t>(header[kMagic.size() + 3])};
  // The cost is not yet authenticated: bound it before spending memory on it.
  if (!CostAccepted(cost)) return Malformed("密钥派生参数超出范围");
  const std::string_view salt = header.substr(kMagic.size() + 4, kSaltSize);
  const std::string_view nonce = header.substr(kMagic.size() + 4 + kSaltSize);
  auto key = DeriveKey(passphrase, salt, cost);
  if (!key.ok()) return key.status();
  auto plain = secretstore::Open(*key, nonce, archive.substr(kHeaderSize), header);
  // The cause is replaced by the shared status, so callers can recognise it.
  if (!plain.ok()) return BadPassphraseOrDamaged();

  std::vector<ArchiveEntry> entries;
  Reader in(*plain);
  // Each round consumes at least the 11 bytes of kind and length fields or returns, so the loop
  // ends. An archive without entries opens as an empty list.
  while (!in.empty()) {
    if (entries.size() >= kMaxArchiveEntries) return Malformed("条目过多");
    uint64_t kind = 0, path_len = 0, size = 0;
    ArchiveEntry e;
    // Short-circuiting makes the reads follow the stored order, and each length is known before
    // the bytes it governs are taken.
    if (!in.Int(1, &kind) || !in.Int(2, &path_len) || !in.Bytes(path_len, &e.path) || !in.Int(8, &size) ||
        !in.Bytes(size, &e.data)) {
      return Malformed("条目不完整");
    }
    // Checked before the cast, so e.kind only ever holds a declared value.
    if (kind != static_cast<uint8_t>(ArchiveEntry::Kind::kFile) &&
        kind != static_cast<uint8_t>(ArchiveEntry::Kind::kDirectory)) {
      return Malformed("条目类型未知");
    }
    e.kind = static_cast<ArchiveEntry::Kind>(kind);
    if (!IsSafeArchivePath(e.path)) return Malformed("条目路径无效：" + e.path);
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kelpo::admin
