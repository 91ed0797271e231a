/*
 * Creates, lists, re-checks and deletes SSH private keys held as secret store entries, and hands
 * back only their metadata. Create validates and parses its input before it writes anything. The
 * other public operations read entries through ReadMetadata, which checks the reference and the
 * kind of entry and parses the key only when told to or when stored details are missing. Each
 * public operation first checks the context and then Ready, so no store pointer is used while one
 * of the four is null. Store failures come back wrapped in a message that names the step.
 */
#include "backend/internal/sshkey/service.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/sshkey/parse.h"

namespace kelpo::sshkey {
namespace {

core::Status InvalidArgument(std::string message) {
  return core::Status::Error(std::move(message), core::ErrorKind::kInvalidArgument);
}

core::Status InvalidID() { return InvalidArgument("SSH 私钥 ID 无效"); }

bool ValidID(const std::string& id) {
  // The explicit length 5 keeps the NUL in the set (slash, backslash, CR, LF, NUL); built from the
  // bare literal, the string would end before it.
  return !id.empty() && id.find_first_of(std::string("/\\\r\n\0", 5)) == std::string::npos;
}

}  // namespace

void to_json(nlohmann::json& j, const Metadata& m) {
  j = nlohmann::ordered_json{{"id", m.id},
                             {"name", m.name},
                             {"reference", m.reference},
                             {"algorithm", m.algorithm},
                             {"fingerprint", m.fingerprint},
                             {"updated_at", m.updated_at ? core::FormatRFC3339Nano(*m.updated_at)
                                                         : std::string("0001-01-01T00:00:00Z")}};
}

core::Status Service::Ready() const {
  if (!store_.complete()) return core::Status::Error("SSH 私钥存储未初始化", core::ErrorKind::kUnavailable);
  return core::Status();
}

core::Result<Metadata> Service::Create(const core::Context& ctx, const std::string& raw_name,
                                       const std::string& raw_key, const std::string& passphrase) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(Ready());
  const std::string name = core::TrimSpace(raw_name);
  if (name.empty()) return InvalidArgument("SSH 私钥名称不能为空");
  // Counts characters, not bytes, unlike the key and passphrase limits below: 128 Chinese
  // characters of three bytes each pass.
  if (core::RuneCount(name) > kMaxNameRunes) {
    return InvalidArgument("SSH 私钥名称不能超过 " + std::to_string(kMaxNameRunes) + " 个字符");
  }
  const std::string key = core::TrimSpace(raw_key);
  if (key.empty()) return InvalidArgument("SSH 私钥内容不能为空");
  if (key.size() > kMaxKeyBytes) return InvalidArgument("SSH 私钥内容不能超过 " + std::to_string(kMaxKeyBytes) + " 字节");
  if (passphrase.size() > kMaxPassphraseBytes) {
    return InvalidArgument("SSH 私钥口令不能超过 " + std::to_string(kMaxPassphraseBytes) + " 字节");
  }
  // Parsing comes before the ID and the write, so a malformed key or a wrong passphrase leaves
  // nothing in the store.
  auto info = ParsePrivateKey(key, passphrase);
  if (!info.ok()) return info.status();
  const std::string id = domain::NewID(env_);
  const std::string reference = kReferencePrefix + id;
  // Trimming took the key's final newline away, so exactly one is put back. Algorithm and
  // fingerprint are stored too, which lets later reads skip parsing.
  const secretstore::Values entry{{"kind", "ssh_private_key"}, {"name", name},
                                  {"private_key", key + "\n"}, {"passphrase", passphrase},
                                  {"algorithm", info->algorithm}, {"fingerprint", info->fingerprint}};
  if (core::Status s = store_.putter->Put(ctx, reference, entry); !s.ok()) {
    return core::Status::Wrap("保存 SSH 私钥失败：", s);
  }
  return Metadata{id, name, reference, info->algorithm, info->fingerprint, env_->Now()};
}

core::Result<Metadata> Service::ReadMetadata(const core::Context& ctx, const std::string& reference,
                                             std::optional<core::TimePoint> at, bool recheck) {
  if (!reference.starts_with(kReferencePrefix)) return InvalidArgument("SSH 私钥引用格式无效");
  const std::string id = core::TrimSpace(std::string_view(reference).substr(sizeof(kReferencePrefix) - 1));
  if (!ValidID(id)) return InvalidID();
  auto entry = store_.getter->Get(ctx, reference);
  if (!entry.ok()) return core::Status::Wrap("读取 SSH 私钥失败：", entry.status());
  // A missing field reads as empty, so an entry without a kind is refused below, and one without
  // an algorithm or fingerprint gets parsed.
  auto field = [&](const char* key) {
    auto it = entry->find(key);
    return it == entry->end() ? std::string() : it->second;
  };
  if (field("kind") != "ssh_private_key" || core::IsBlank(field("private_key"))) {
    return InvalidArgument("敏感信息引用不是有效的 SSH 私钥");
  }
  Metadata meta{id, field("name"), reference, field("algorithm"), field("fingerprint"), at};
  if (recheck || meta.algorithm.empty() || meta.fingerprint.empty()) {
    auto info = ParsePrivateKey(field("private_key"), field("passphrase"));
    if (!info.ok()) return info.status();
    meta.algorithm = info->algorithm;
    meta.fingerprint = info->fingerprint;
  }
  return meta;
}

core::Result<std::vector<Metadata>> Service::List(const core::Context& ctx) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(Ready());
  auto rows = store_.lister->List(ctx, kReferencePrefix);
  if (!rows.ok()) return core::Status::Wrap("列出 SSH 私钥失败：", rows.status());
  std::vector<Metadata> out;
  for (const auto& row : *rows) {
    auto meta = ReadMetadata(ctx, row.reference, row.updated_at, false);
    // One unreadable or foreign entry under the prefix fails the whole listing with its error; no
    // partial list is returned.
    if (!meta.ok()) return meta.status();
    out.push_back(std::move(*meta));
  }
  return out;
}

core::Result<Metadata> Service::ValidateReference(const core::Context& ctx, const std::string& reference) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(Ready());
  return ReadMetadata(ctx, core::TrimSpace(reference), std::nullopt, true);
}

core::Status Service::Delete(const core::Context& ctx, const std::string& raw_id) {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  KELPO_RETURN_IF_ERROR(Ready());
  const std::string id = core::TrimSpace(raw_id);
  if (!ValidID(id)) return InvalidID();
  const std::string reference = kReferencePrefix + id;
  // Read only for its checks: a missing entry or one of another kind is reported here and never
  // reaches the deleter. With recheck off, a key whose stored passphrase no longer fits can still
  // be deleted while its algorithm and fingerprint are on record.
  auto meta = ReadMetadata(ctx, reference, std::nullopt, false);
  if (!meta.ok()) return meta.status();
  if (core::Status s = store_.deleter->Delete(ctx, reference); !s.ok()) return core::Status::Wrap("删除 SSH 私钥失败：", s);
  return core::Status();
}

}  // namespace kelpo::sshkey
