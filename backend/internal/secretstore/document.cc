/*
 * Converts between the JSON text of the secrets file and FileData, and reads and writes that file.
 * Reading goes through ParseDocument, which checks each member's type before use and so reports a
 * malformed document as a status rather than an exception. Writing goes through SerializeDocument,
 * which fixes the member order, and then a durable replace whose failed step StepError names. The
 * nonce and ciphertext stay Base64 text here; decoding them is left to the caller.
 */
#include "backend/internal/secretstore/document.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::secretstore {
namespace {

using Json = nlohmann::json;

core::Status ShapeError(const std::string& what) {
  return core::Status::Wrap("解析敏感信息文件失败：", core::Status::Error(what));
}

// Null members keep their defaults, as the format's other readers do.
core::Status ReadItem(const std::string& reference, const Json& value, EncryptedItem* item) {
  // A null entry is still kept under its reference, with empty strings and the default time.
  if (value.is_null()) return core::Status();
  if (!value.is_object()) return ShapeError("items." + reference + " 不是对象");
  // Just these three members are looked at; others are ignored and therefore lost when the
  // document is written again.
  for (const char* key : {"nonce", "ciphertext", "updated_at"}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return ShapeError("items." + reference + "." + key + " 不是字符串");
    const std::string text = it->get<std::string>();
    if (std::string_view(key) == "nonce") {
      item->nonce = text;
    } else if (std::string_view(key) == "ciphertext") {
      item->ciphertext = text;
    } else {
      auto t = core::ParseRFC3339(text);
      if (!t) return ShapeError("items." + reference + ".updated_at 不是 RFC 3339 时间：" + text);
      item->updated_at = *t;
    }
  }
  return core::Status();
}

// Names the failed step of the durable write.
core::Status StepError(core::WriteStep step, const core::Status& cause) {
  // The starting value covers a failed write and any step without a case of its own.
  const char* prefix = "写入敏感信息临时文件失败：";
  switch (step) {
    case core::WriteStep::kCreate: prefix = "创建敏感信息临时文件失败："; break;
    case core::WriteStep::kChmod: prefix = "设置敏感信息临时文件权限失败："; break;
    case core::WriteStep::kSync: prefix = "同步敏感信息临时文件失败："; break;
    case core::WriteStep::kClose: prefix = "关闭敏感信息临时文件失败："; break;
    case core::WriteStep::kPlace: prefix = "原子替换敏感信息文件失败："; break;
    default: break;
  }
  return core::Status::Wrap("写入敏感信息文件失败：", core::Status::Wrap(prefix, cause));
}

}  // namespace

core::Result<FileData> ParseDocument(std::string_view text) {
  FileData doc;
  // The false argument turns off exceptions; a syntax error gives a discarded value instead.
  Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) return ShapeError("JSON 语法错误");
  if (root.is_null()) return doc;
  if (!root.is_object()) return ShapeError("文档不是对象");
  if (auto v = root.find("version"); v != root.end() && !v->is_null()) {
    // A version written as 1.0 is a floating-point number to the parser and is refused too.
    if (!v->is_number_integer()) return ShapeError("version 不是整数");
    doc.version = v->get<int64_t>();
  }
  if (auto items = root.find("items"); items != root.end() && !items->is_null()) {
    if (!items->is_object()) return ShapeError("items 不是对象");
    for (const auto& [reference, value] : items->items()) {
      EncryptedItem item;
      KELPO_RETURN_IF_ERROR(ReadItem(reference, value, &item));
      doc.items[reference] = std::move(item);
    }
  }
  // Checked last, so a document with both a malformed entry and another version reports the entry.
  // Without a version member the default 1 passes.
  if (doc.version != 1) return core::Status::Error("敏感信息文件版本不兼容：" + std::to_string(doc.version));
  return doc;
}

core::Result<FileData> ReadDocument(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file counts as empty. If other read errors did, the next write would replace
    // existing entries with an almost empty document.
    if (text.status().Has(core::ErrorKind::kFileNotExist)) return FileData{};
    return core::Status::Wrap("读取敏感信息文件失败：", text.status());
  }
  return ParseDocument(*text);
}

core::Result<std::string> SerializeDocument(const FileData& doc) {
  // ordered_json keeps insertion order, so version comes before items and nonce before ciphertext;
  // the plain json type would sort the names. The entries follow the byte order of the map.
  nlohmann::ordered_json items = nlohmann::ordered_json::object();
  for (const auto& [reference, item] : doc.items) {
    items[reference] = nlohmann::ordered_json{{"nonce", item.nonce},
                                              {"ciphertext", item.ciphertext},
                                              {"updated_at", core::FormatRFC3339Nano(item.updated_at)}};
  }
  nlohmann::ordered_json root{{"version", doc.version}, {"items", std::move(items)}};
  try {
    return root.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {  // invalid UTF-8 in a reference
    return core::Status::Wrap("编码敏感信息文件失败：", core::JSONError(e));
  }
}

core::Status WriteDocument(const std::string& path, const FileData& doc) {
  auto text = SerializeDocument(doc);
  if (!text.ok()) return text.status();
  // Filled in by the write below, so that a failure can be traced to its step.
  core::WriteStep step = core::WriteStep::kNone;
  if (core::Status s = core::WriteFileDurably(path, *text, {.mode = 0600}, &step); !s.ok()) return StepError(step, s);
  // Runs after the new file is in place, so an error here does not mean that the old content is
  // still there.
  if (::chmod(path.c_str(), 0600) != 0) {
    return core::Status::Wrap("设置敏感信息文件权限失败：", core::Status::FromErrno("chmod " + path, errno));
  }
  return core::Status();
}

}  // namespace kelpo::secretstore
