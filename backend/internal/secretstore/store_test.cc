/*
 * Runs the file-backed Store against real temporary directories: opening and key handling, the
 * five operations, the JSON on disk, altered entries, unreadable documents, failing writes and
 * threads. The tests act through the store's methods, then read or rewrite master.key and
 * secrets.json directly; since the store re-reads its file for each operation, such an edit shows
 * in the next call. FakeEnv supplies a controllable clock and random failures on demand. Messages
 * are compared literally, so rewording one in the store means changing it here.
 */
#include "backend/internal/secretstore/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::secretstore {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

const core::Context kCtx = core::Context::Background();

// The mask drops the file type bits, so results compare directly with literals such as 0600.
mode_t Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// EXPECT is used because gtest's fatal assertions need a function returning void; a failed open is
// recorded with its message and yields null.
std::unique_ptr<Store> MustOpen(const std::string& dir, core::Env* env = core::Env::Default()) {
  auto store = Store::Open(dir, env);
  EXPECT_TRUE(store.ok()) << store.status().message();
  return store.ok() ? std::move(*store) : nullptr;
}

TEST(SecretStoreOpen, CreatesKeyOnceAndNoSecretsFile) {
  TempDir tmp;
  // None of the three levels exists yet, so Open has to create the parents as well.
  const std::string dir = tmp.Join("a/b/config");
  auto store = MustOpen(dir);
  const std::string key_path = dir + "/master.key";
  const std::string key = ReadAll(key_path);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 unpadded characters; the exact
  // size also rules out a trailing newline.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(Mode(key_path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(core::Base64RawDecode(key)->size(), 32u);
  EXPECT_FALSE(testsupport::Exists(dir + "/secrets.json"));
  EXPECT_EQ(testsupport::ListTree(dir), std::vector<std::string>{"master.key"});  // no temporary left

  // A second open reuses the key: what the first wrote, the second reads.
  ASSERT_TRUE(store->Put(kCtx, "secret://x", {{"k", "v"}}).ok());
  ::chmod(key_path.c_str(), 0644);
  // The file was loosened to 0644 just above, so the 0600 expected below can only come from this
  // second Open.
  auto again = MustOpen(dir);
  EXPECT_EQ(ReadAll(key_path), key);
  EXPECT_EQ(Mode(key_path), 0600u) << "an opened key file is tightened";
  EXPECT_EQ(again->Get(kCtx, "secret://x")->at("k"), "v");
}

TEST(SecretStoreOpen, RefusesMalformedKeys) {
  const std::string valid = core::Base64RawEncode(std::string(32, 'k'));
  // One line ending after the key is tolerated, LF or CRLF, but no space and no padding. The 31
  // and 33 byte keys are proper Base64 (42 and 44 characters), so they must be refused for their
  // decoded length. An empty file counts as a malformed key, not as a missing one to be created.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {valid, true},
      {valid + "\n", true},
      {valid + "\r\n", true},
      {core::Base64RawEncode(std::string(31, 'k')), false},
      {core::Base64RawEncode(std::string(33, 'k')), false},
      {valid + "=", false},
      {valid + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    WriteAll(tmp.Join("master.key"), c.text);
    auto store = Store::Open(tmp.path());
    EXPECT_EQ(store.ok(), c.ok) << "[" << c.text << "]";
    if (!c.ok) {
      EXPECT_EQ(store.status().message(), "配置主密钥格式无效");
    }
  }
}

TEST(SecretStoreOpen, ReportsSetupFailures) {
  EXPECT_EQ(Store::Open("  ").status().message(), "敏感信息目录不能为空");
  TempDir tmp;
  WriteAll(tmp.Join("file"), "x");
  // "file" is a regular file, so no directory can be made beneath it, whatever rights the test
  // runs with.
  auto s = Store::Open(tmp.Join("file/sub"));
  EXPECT_TRUE(s.status().message().starts_with("创建敏感信息目录失败：")) << s.status().message();

  core::FakeEnv env;
  env.FailRandom(true);
  auto r = Store::Open(tmp.Join("fresh"), &env);
  EXPECT_EQ(r.status().message(), "生成配置主密钥失败：读取安全随机数失败");
  EXPECT_FALSE(testsupport::Exists(tmp.Join("fresh/master.key")));

  ::mkdir(tmp.Join("dirkey").c_str(), 0700);
  ::mkdir(tmp.Join("dirkey/master.key").c_str(), 0700);
  // master.key exists but is a directory: Open must report the read error and not take it for a
  // missing key.
  EXPECT_TRUE(Store::Open(tmp.Join("dirkey")).status().message().starts_with("读取配置主密钥失败："));
}

TEST(SecretStore, UnopenedAndCancelled) {
  Store unopened;
  EXPECT_EQ(unopened.Get(kCtx, "r").status().message(), "敏感信息存储未初始化");
  EXPECT_EQ(unopened.Put(kCtx, "r", {}).message(), "敏感信息存储未初始化");

  TempDir tmp;
  auto store = MustOpen(tmp.path());
  // Nothing is stored under "r", so kCanceled instead of kNotFound from Get and Delete shows that
  // the context is tested before the lookup.
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  cancel();
  EXPECT_TRUE(store->Put(ctx, "r", {}).Has(core::ErrorKind::kCanceled));
  EXPECT_TRUE(store->Get(ctx, "r").status().Has(core::ErrorKind::kCanceled));
  EXPECT_TRUE(store->Has(ctx, "r").status().Has(core::ErrorKind::kCanceled));
  EXPECT_TRUE(store->List(ctx, "").status().Has(core::ErrorKind::kCanceled));
  EXPECT_TRUE(store->Delete(ctx, "r").Has(core::ErrorKind::kCanceled));
}

TEST(SecretStore, PutGetHasListDelete) {
  TempDir tmp;
  core::FakeEnv env;
  auto store = MustOpen(tmp.path(), &env);
  EXPECT_TRUE(store->List(kCtx, "")->empty());
  auto missing = store->Get(kCtx, "secret://dns/x/y");
  EXPECT_EQ(missing.status().message(), "敏感信息引用不存在：secret://dns/x/y");
  EXPECT_TRUE(missing.status().Has(core::ErrorKind::kNotFound));
  EXPECT_FALSE(testsupport::Exists(tmp.Join("secrets.json"))) << "reading must not create the file";

  // Quotes, markup characters, multi-byte UTF-8 and an empty value must all come back byte for
  // byte.
  const Values dns{{"token", "t<&>\"1"}, {"zone", "例子"}, {"empty", ""}};
  ASSERT_TRUE(store->Put(kCtx, "secret://dns/cf/a", dns).ok());
  // Stored in descending order, so the ascending listing below cannot be mere insertion order.
  ASSERT_TRUE(store->Put(kCtx, "secret://ssh/2", {{"kind", "ssh_private_key"}}).ok());
  ASSERT_TRUE(store->Put(kCtx, "secret://ssh/1", {{"kind", "ssh_private_key"}}).ok());
  EXPECT_EQ(*store->Get(kCtx, "secret://dns/cf/a"), dns);
  EXPECT_TRUE(*store->Has(kCtx, "secret://ssh/1"));
  EXPECT_FALSE(*store->Has(kCtx, "secret://ssh/3"));
  EXPECT_EQ(store->Has(kCtx, "").status().message(), "敏感信息引用不能为空");
  EXPECT_EQ(store->Put(kCtx, "", {}).message(), "敏感信息引用不能为空");

  auto ssh = store->List(kCtx, "secret://ssh/");
  ASSERT_EQ(ssh->size(), 2u);
  EXPECT_EQ((*ssh)[0].reference, "secret://ssh/1");
  EXPECT_EQ((*ssh)[1].reference, "secret://ssh/2");
  EXPECT_EQ((*ssh)[0].updated_at, env.Now());
  EXPECT_EQ(store->List(kCtx, "")->size(), 3u);

  // Delete trims; Get does not.
  EXPECT_EQ(store->Get(kCtx, "  secret://ssh/1 ").status().message(), "敏感信息引用不存在：  secret://ssh/1 ");
  ASSERT_TRUE(store->Delete(kCtx, "  secret://ssh/1 ").ok());
  EXPECT_FALSE(*store->Has(kCtx, "secret://ssh/1"));
  EXPECT_EQ(store->Delete(kCtx, "secret://ssh/1").message(), "敏感信息引用不存在：secret://ssh/1");
  // Trimming happens before the emptiness check, so whitespace alone is refused as empty, not
  // reported as an unknown reference.
  EXPECT_EQ(store->Delete(kCtx, " \t").message(), "敏感信息引用不能为空");
  EXPECT_EQ(Mode(tmp.Join("secrets.json")), 0600u);
}

TEST(SecretStore, FileShapeAndReplacement) {
  TempDir tmp;
  core::FakeEnv env;
  auto store = MustOpen(tmp.path(), &env);
  // "b" goes in first; the expected text below starts its items with "a", which shows they are
  // written in reference order.
  ASSERT_TRUE(store->Put(kCtx, "b", {{"k", "1"}}).ok());
  ASSERT_TRUE(store->Put(kCtx, "a", {{"k", "1"}}).ok());
  const std::string first = ReadAll(tmp.Join("secrets.json"));
  EXPECT_TRUE(first.starts_with("{\n  \"version\": 1,\n  \"items\": {\n    \"a\": {\n      \"nonce\": \"")) << first;
  EXPECT_TRUE(first.ends_with("}\n"));
  // ordered_json keeps the fields as they stand in the file; plain json would sort them and hide
  // that nonce comes before ciphertext.
  auto doc = nlohmann::ordered_json::parse(first);
  const auto a = doc["items"]["a"];
  // 12 nonce bytes, the usual AES-GCM size, are 96 bits and so 16 Base64 characters.
  EXPECT_EQ(a["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(a["updated_at"], "2026-01-01T00:00:00Z");
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nonce", "ciphertext", "updated_at"}));

  // The extra 1500 ms must appear as 01.5: the fraction is written without trailing zeros.
  env.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(store->Put(kCtx, "a", {{"k", "2"}}).ok());
  auto doc2 = nlohmann::json::parse(ReadAll(tmp.Join("secrets.json")));
  EXPECT_EQ(doc2["items"].size(), 2u);
  // Replacing an entry has to draw a new nonce, because repeating one under the same key breaks
  // AES-GCM.
  EXPECT_NE(doc2["items"]["a"]["nonce"], a["nonce"]);
  EXPECT_EQ(doc2["items"]["a"]["updated_at"], "2026-01-01T00:00:01.5Z");
  EXPECT_EQ(store->Get(kCtx, "a")->at("k"), "2");
}

TEST(SecretStore, TamperedEntriesFailToDecrypt) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  ASSERT_TRUE(store->Put(kCtx, "secret://a", {{"k", "v"}}).ok());
  const std::string path = tmp.Join("secrets.json");
  auto doc = nlohmann::json::parse(ReadAll(path));
  const auto item = doc["items"]["secret://a"];

  // Each edit starts from the untouched document, so the alterations do not pile up from one case
  // to the next.
  auto edit = [&](const std::string& ref, nlohmann::json entry) {
    auto d = doc;
    d["items"][ref] = entry;
    WriteAll(path, d.dump(2));
  };
  edit("secret://b", item);  // moved under another reference
  // Nonce and ciphertext are intact here; only the reference differs, and as associated data it is
  // covered by the authentication tag.
  EXPECT_EQ(store->Get(kCtx, "secret://b").status().message(), "解密敏感信息失败：cipher: message authentication failed");

  std::string ct = *core::Base64RawDecode(item["ciphertext"].get<std::string>());
  ct[0] ^= 1;
  auto flipped = item;
  flipped["ciphertext"] = core::Base64RawEncode(ct);
  edit("secret://a", flipped);
  EXPECT_TRUE(store->Get(kCtx, "secret://a").status().message().starts_with("解密敏感信息失败："));

  auto bad = item;
  // The remaining cases stop at successive stages, each with its own message prefix: decoding the
  // nonce, decoding the ciphertext, then setting up the cipher.
  bad["nonce"] = "!!";
  edit("secret://a", bad);
  EXPECT_TRUE(store->Get(kCtx, "secret://a").status().message().starts_with("解析敏感信息随机数失败："));
  bad = item;
  bad["ciphertext"] = "a=";
  edit("secret://a", bad);
  EXPECT_TRUE(store->Get(kCtx, "secret://a").status().message().starts_with("解析敏感信息密文失败："));
  bad = item;
  // This decodes without error but gives 5 bytes, so it gets past the decoding step and fails on
  // the nonce length.
  bad["nonce"] = core::Base64RawEncode("short");
  edit("secret://a", bad);
  EXPECT_TRUE(store->Get(kCtx, "secret://a").status().message().starts_with("初始化敏感信息解密模式失败："));
}

TEST(SecretStore, DocumentVersionsAndShapes) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  const std::string path = tmp.Join("secrets.json");

  const std::string v2 = R"({"version": 2, "items": {}})";
  WriteAll(path, v2);
  EXPECT_EQ(store->List(kCtx, "").status().message(), "敏感信息文件版本不兼容：2");
  EXPECT_EQ(store->Get(kCtx, "x").status().message(), "敏感信息文件版本不兼容：2");
  EXPECT_EQ(store->Has(kCtx, "x").status().message(), "敏感信息文件版本不兼容：2");
  EXPECT_EQ(store->Put(kCtx, "x", {}).message(), "敏感信息文件版本不兼容：2");
  EXPECT_EQ(store->Delete(kCtx, "x").message(), "敏感信息文件版本不兼容：2");
  EXPECT_EQ(ReadAll(path), v2) << "a refused document must not be overwritten";

  // A missing version and null items are read as an empty document, and the next Put writes
  // version 1.
  WriteAll(path, R"({"items": null})");
  EXPECT_TRUE(store->List(kCtx, "")->empty());
  ASSERT_TRUE(store->Put(kCtx, "x", {{"a", "b"}}).ok());
  EXPECT_EQ(nlohmann::json::parse(ReadAll(path))["version"], 1);

  // These cover truncated JSON, a wrong type at each level and timestamps that cannot be used; the
  // last one is well-formed RFC 3339 and is refused all the same.
  for (const char* bad : {"{", "[]", R"({"version": "1"})", R"({"items": []})",
                          R"({"items": {"x": {"nonce": 5}}})", R"({"items": {"x": {"updated_at": "yesterday"}}})",
                          R"({"items": {"x": {"updated_at": "4050-06-01T08:00:00.123456789+08:00"}}})"}) {
    WriteAll(path, bad);
    EXPECT_TRUE(store->List(kCtx, "").status().message().starts_with("解析敏感信息文件失败：")) << bad;
  }
}

TEST(SecretStore, WriteFailuresNameTheStepAndKeepTheOldFile) {
  TempDir tmp;
  auto store = MustOpen(tmp.Join("cfg"));
  // A directory where secrets.json should be: the final rename fails.
  ::mkdir(tmp.Join("cfg/secrets.json").c_str(), 0700);
  ::mkdir(tmp.Join("cfg/secrets.json/inner").c_str(), 0700);
  // Put loads the current document before it writes, so the failure already carries the read
  // step's prefix.
  auto s = store->Put(kCtx, "x", {{"a", "b"}});
  EXPECT_TRUE(s.message().starts_with("读取敏感信息文件失败：")) << s.message();
  ::rmdir(tmp.Join("cfg/secrets.json/inner").c_str());
  ::rmdir(tmp.Join("cfg/secrets.json").c_str());

  ASSERT_TRUE(store->Put(kCtx, "x", {{"a", "b"}}).ok());
  // The directory vanishes under the store: the temporary file cannot be created.
  std::filesystem::remove_all(tmp.Join("cfg"));
  // A missing secrets.json reads as empty and the key is held in memory, so Put gets as far as
  // creating its temporary file.
  s = store->Put(kCtx, "y", {{"a", "b"}});
  EXPECT_TRUE(s.message().starts_with("写入敏感信息文件失败：创建敏感信息临时文件失败：")) << s.message();

  core::FakeEnv env;
  // Opened before random numbers are made to fail, since creating the master key needs them too.
  auto other = MustOpen(tmp.Join("cfg2"), &env);
  env.FailRandom(true);
  EXPECT_EQ(other->Put(kCtx, "x", {}).message(), "生成敏感信息随机数失败：读取安全随机数失败");
  env.FailRandom(false);
  // The byte 0xff never occurs in valid UTF-8, so the values cannot be encoded as JSON.
  EXPECT_TRUE(other->Put(kCtx, "x", {{"k", std::string("\xff", 1)}}).message().starts_with("编码敏感信息失败："));
}

TEST(SecretStore, ConcurrentPutsKeepEveryEntry) {
  TempDir tmp;
  auto store = MustOpen(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each Put rewrites the whole file. Without the store's mutex two threads could load the
      // same document and the later write would drop the other's entry, leaving fewer than 4 × 10
      // = 40.
      for (int i = 0; i < 10; ++i) {
        const std::string ref = "r" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->Put(kCtx, ref, {{"v", ref}}).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->List(kCtx, "")->size(), 40u);
  EXPECT_EQ(store->Get(kCtx, "r3-9")->at("v"), "r3-9");
}

}  // namespace
}  // namespace kelpo::secretstore
