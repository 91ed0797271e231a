/*
 * Exercises the configuration record from defaults through normalisation, loading and environment
 * overrides to saving, using real files in temporary directories. Many loading tests take the text
 * that saving the defaults produces, change one piece by literal replacement, write it back and
 * load it. Those replacements quote keys, indentation and neighbouring commas, so a change to the
 * written layout affects them as well as the byte-for-byte expectation in kDefaultFile. Error
 * texts are compared exactly or by prefix, which makes their wording part of the tested behaviour.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/internal/config/config.h"
#include "backend/internal/core/atomic_file.h"

namespace kelpo::config {
namespace {

namespace fs = std::filesystem;
using core::Status;

// Owns one directory for the lifetime of the object. Keep it a local and do not copy it: each copy
// would delete the same directory when it ends.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string
  // and not a literal.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelpo-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Deletes recursively, which covers the nested directories that Save creates. Symbolic links are
  // removed themselves, not their targets.
  ~TempDir() { fs::remove_all(path_); }
  // An empty name yields the directory itself with a trailing separator; MissingFileIsDetectable
  // relies on this.
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text is flushed and closed before the caller loads the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The file must exist and be readable: the result is dereferenced without a check.
std::string ReadText(const std::string& path) { return *core::ReadFile(path); }

// Permission bits only; the mask drops the file type, so a regular file and a directory both
// compare directly with values such as 0600 or 0700.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// A trailing slash on the base is not doubled, and an empty or blank base gives paths relative to
// the working directory.
TEST(ConfigDefaultsTest, LayoutBelowBaseDirectory) {
  const PathsConfig p = DefaultPaths("/srv/app/");
  EXPECT_EQ(p.install, "/srv/app/Kelpo");
  EXPECT_EQ(p.certificate, "/srv/app/Kelpo/ssl");
  EXPECT_EQ(p.config, "/srv/app/Kelpo/config");
  EXPECT_EQ(p.data, "/srv/app/Kelpo/data");
  EXPECT_EQ(p.log, "/srv/app/Kelpo/logs");
  EXPECT_EQ(p.backup, "/srv/app/Kelpo/backups");
  EXPECT_EQ(DefaultPaths("  ").install, "Kelpo");
  EXPECT_EQ(DefaultPaths("").config, "Kelpo/config");
  EXPECT_EQ(Default("/b").database.dsn, "/b/Kelpo/data/kelpo.db");
}

TEST(ConfigDefaultsTest, DefaultRecordPassesValidationForAnyBase) {
  for (const char* base : {"", " ", ".", "/srv/kelpo", "relative/dir", "/tmp/with space"}) {
    EXPECT_TRUE(Default(base).Validate().ok()) << base << ": " << Default(base).Validate().message();
  }
}

// Empty means exactly empty: a host of one space is not trimmed and counts as set. A retry count
// of 0 counts as unset, so it becomes 3 and cannot be used to ask for no retries.
TEST(ConfigDefaultsTest, NormalizeFillsOnlyEmptyValues) {
  Config c;
  c.server.host = " ";  // not empty: kept as written
  c.notification.retry_count = 0;
  c.notification.smtp_mode = "plain";
  c.Normalize();
  EXPECT_EQ(c.server.host, " ");
  EXPECT_EQ(c.server.https_mode, "direct");
  EXPECT_EQ(c.notification.retry_count, 3);
  EXPECT_EQ(c.notification.retry_intervals_secs, (std::vector<int64_t>{30, 120, 600}));
  EXPECT_EQ(c.notification.smtp_mode, "plain");
  ASSERT_TRUE(c.notification.http_headers.has_value());
  EXPECT_TRUE(c.notification.http_headers->empty());
  // Unlike the headers, which turn from absent into an empty map, recipients stay absent and are
  // therefore saved as null.
  EXPECT_FALSE(c.notification.recipients.has_value());
  // The field starts as false and is switched on here because there is neither a hostname nor a
  // finished setup.
  EXPECT_TRUE(c.web.enabled);
  // Not filled: they must come from the file.
  EXPECT_EQ(c.version, 0);
  EXPECT_EQ(c.server.port, 0);
  EXPECT_EQ(c.database.driver, "");
  EXPECT_EQ(c.paths.install, "");
  EXPECT_EQ(c.acme.ca, "");
  EXPECT_EQ(c.acme.environment, "");
}

// A false value is respected as soon as one of the two conditions holds; each record sets just one
// of them to show that it suffices alone.
TEST(ConfigDefaultsTest, NormalizeKeepsWebDisabledOnceAHostOrSetupExists) {
  Config with_host;
  with_host.web.hostname = "m.example.com";
  with_host.Normalize();
  EXPECT_FALSE(with_host.web.enabled);

  Config after_setup;
  after_setup.setup_ready = true;
  after_setup.Normalize();
  EXPECT_FALSE(after_setup.web.enabled);
}

// The error kind must survive the wrapping message, through LoadWithEnv too, so that callers can
// tell an absent file from a broken one. Calling rfind with position 0 can match only at the
// start, which makes it a prefix test.
TEST(ConfigLoadTest, MissingFileIsDetectable) {
  TempDir dir;
  auto r = Load(dir.Path("absent.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Has(core::ErrorKind::kFileNotExist));
  EXPECT_EQ(r.status().message().rfind("读取配置文件失败：", 0), 0u) << r.status().message();
  EXPECT_TRUE(LoadWithEnv(dir.Path("absent.json")).status().Has(core::ErrorKind::kFileNotExist));

  // Other read failures are not mistaken for a missing file.
  auto unreadable = Load(dir.Path(""));
  // The path names the directory, which exists but cannot be read as a file.
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.status().Has(core::ErrorKind::kFileNotExist)) << unreadable.status().message();
}

// Each text must be rejected while decoding, before validation, which the message prefix shows.
// Values are not converted: "8080" does not become a number and 1.5 is not truncated.
TEST(ConfigLoadTest, DecodingFailures) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The overflow case is 2^63, one more than the largest int64_t, 9223372036854775807.
  const Case cases[] = {
      {"not json", "{not json"},
      {"empty", ""},
      {"trailing data", R"({"version": 1} {})"},
      {"top level array", "[1]"},
      {"string for integer", R"({"server": {"port": "8080"}})"},
      {"fraction for integer", R"({"version": 1.5})"},
      {"integer overflow", R"({"version": 9223372036854775808})"},
      {"string for boolean", R"({"setup_ready": "true"})"},
      {"number for section", R"({"server": 5})"},
      {"non-string header", R"({"notification": {"http_headers": {"a": 1}}})"},
      {"non-integer interval", R"({"notification": {"retry_intervals_secs": ["30"]}})"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Path("kelpo.json");
    WriteText(path, c.text);
    auto r = Load(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message().rfind("解析配置文件失败：", 0), 0u) << c.name << ": " << r.status().message();
    // The wrapped error has to keep the decoder's own error as its cause.
    EXPECT_FALSE(r.status().cause().ok()) << c.name;
  }
}

// Database, paths and CA are missing here too, but validation reports only the first broken rule.
// The port is still 0 because normalisation never fills it.
TEST(ConfigLoadTest, OnlyVersionFailsOnThePort) {
  TempDir dir;
  WriteText(dir.Path("kelpo.json"), R"({"version": 1})");
  auto r = Load(dir.Path("kelpo.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "服务监听端口无效：0");
}

// A complete file as the defaults write it, to edit one value at a time.
std::string DefaultFileText(const std::string& base) {
  // Goes through the real Save, so the text follows the writer. The directory disappears on
  // return; only the string is kept.
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns a string.
  EXPECT_TRUE(Default(base).Save(path).ok());
  return ReadText(path);
}

// Changes the first occurrence only. A pattern that is not found fails the test and returns the
// text unchanged, so a layout change shows up here and not as a puzzling load result.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Without intervals in the file, a count of 0 is replaced by the default 3 along with its three
// intervals. An explicit count of 2 is not repaired this way and fails validation.
TEST(ConfigLoadTest, RetryCountZeroBecomesThreeAndTwoWithoutIntervalsFails) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  std::string base = DefaultFileText("/b");
  // The pattern includes the trailing comma, so the JSON stays valid once the key is gone.
  std::string no_intervals = Replace(base, "\"retry_intervals_secs\": [\n      30,\n      120,\n      600\n    ],", "");

  WriteText(path, Replace(no_intervals, "\"retry_count\": 3", "\"retry_count\": 0"));
  auto zero = Load(path);
  ASSERT_TRUE(zero.ok()) << zero.status().message();
  EXPECT_EQ(zero->notification.retry_count, 3);
  EXPECT_EQ(zero->notification.retry_intervals_secs, (std::vector<int64_t>{30, 120, 600}));

  WriteText(path, Replace(no_intervals, "\"retry_count\": 3", "\"retry_count\": 2"));
  auto two = Load(path);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.status().message(), "通知配置无效");
}

TEST(ConfigLoadTest, WebDisabledWithoutHostIsReadAsEnabled) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  // The opening quote keeps the pattern away from keys that merely end in "enabled", such as
  // "ari_enabled"; only the web section matches.
  WriteText(path, Replace(DefaultFileText("/b"), "\"enabled\": true", "\"enabled\": false"));
  auto r = Load(path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->web.enabled);
}

// An empty `from` leaves the file as written. The "absent" pattern starts at the comma before the
// two keys, since they end their section and a comma left behind would break the JSON. A written
// false for ARI must survive loading, unlike web.enabled in the test above.
TEST(ConfigLoadTest, RenewalKeysOfOlderFilesTakeTheirDefaults) {
  struct Case {
    const char* name;
    std::string from, to;
    bool ari;
    int64_t parallelism;
  } cases[] = {
      {"written", "", "", true, 4},
      {"absent (an older file)", ",\n    \"ari_enabled\": true,\n    \"renewal_parallelism\": 4", "", true, 4},
      {"ARI off", "\"ari_enabled\": true", "\"ari_enabled\": false", false, 4},
      {"two at once", "\"renewal_parallelism\": 4", "\"renewal_parallelism\": 2", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("kelpo.json");
    std::string text = DefaultFileText("/b");
    if (!c.from.empty()) {
      ASSERT_NE(text.find(c.from), std::string::npos);
      text = Replace(text, c.from, c.to);
    }
    WriteText(path, text);
    auto r = Load(path);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->acme.ari_enabled, c.ari);
    EXPECT_EQ(r->acme.renewal_parallelism, c.parallelism);
  }
}

// The tls_key literal below is split after \xAA because the following "e" is a hex digit and would
// otherwise be read as part of the escape.
TEST(ConfigLoadTest, KeysMatchIgnoringCaseExactMatchPreferredUnknownIgnored) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  std::string text = DefaultFileText("/b");
  text = Replace(text, "\"port\": 8080", "\"PORT\": 9090");
  text = Replace(text, "\"driver\": \"sqlite\"", "\"Driver\": \"mysql\", \"driver\": \"sqlite\", \"colour\": \"red\"");
  // KELVIN SIGN folds onto "k" as in other JSON decoders.
  text = Replace(text, "\"tls_key\": \"\"", "\"tls_\xE2\x84\xAA" "ey\": \"/k.pem\"");
  // The version check below proves that "Version" was matched: decoding starts from 0 and
  // normalisation leaves this field alone. The unknown section is skipped with its nested content.
  text = Replace(text, "{\n  \"version\": 1,", "{\n  \"Version\": 1, \"future_section\": {\"x\": [1, 2]},");
  WriteText(path, text);
  auto r = Load(path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->server.port, 9090);
  EXPECT_EQ(r->database.driver, "sqlite");  // later key in the document wins
  EXPECT_EQ(r->server.tls_key, "/k.pem");
  EXPECT_EQ(r->version, 1);
}

TEST(ConfigLoadTest, DecodesIntoAnEmptyRecordNotTheDefaults) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  // Without a paths section the install directory stays empty and fails validation.
  std::string text = DefaultFileText("/b");
  // Cuts from the paths key up to the acme key, relying on the section order in the file. Had
  // decoding started from the defaults, the install directory would be filled and the load would
  // succeed.
  const size_t from = text.find("  \"paths\"");
  const size_t to = text.find("  \"acme\"");
  text.erase(from, to - from);
  WriteText(path, text);
  auto r = Load(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "安装目录不能为空");
}

TEST(ConfigLoadTest, LoadWithEnvAppliesOverridesAndValidatesAgain) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  ASSERT_TRUE(Default("/b").Save(path).ok());

  // The spaces around the port show that integer overrides are trimmed before parsing.
  std::map<std::string, std::string> env{{"KELPO_SERVER_PORT", " 9443 "}, {"KELPO_DNS_PROVIDER", "cloudflare"}};
  // Captures the map by reference, so the later changes to `env` are seen without building a new
  // lookup.
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto r = LoadWithEnv(path, lookup);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->server.port, 9443);
  EXPECT_EQ(r->dns.provider, "cloudflare");
  EXPECT_EQ(Load(path)->server.port, 8080) << "overrides never reach the file by themselves";

  // 70000 parses as an integer but exceeds the highest port, 65535, so the error comes from the
  // second validation. The "x" below fails earlier, in parsing, and its message names the
  // variable.
  env["KELPO_SERVER_PORT"] = "70000";
  auto invalid = LoadWithEnv(path, lookup);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.status().message(), "服务监听端口无效：70000");

  env["KELPO_SERVER_PORT"] = "x";
  auto malformed = LoadWithEnv(path, lookup);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.status().message(),
            "环境变量 KELPO_SERVER_PORT 必须是整数：“x” 不是十进制整数");
}

// The exact bytes saved for base "/b", including the final newline. There is no metrics section,
// because the default record has no token; RoundTripKeepsEveryValue covers the case with one. A
// new key in the record must be added here in its written position.
constexpr char kDefaultFile[] = R"({
  "version": 1,
  "setup_ready": false,
  "admin": {
    "username": "",
    "email": "",
    "password_hash": ""
  },
  "server": {
    "host": "0.0.0.0",
    "port": 8080,
    "https_mode": "direct",
    "tls_cert": "",
    "tls_key": ""
  },
  "web": {
    "enabled": true,
    "hostname": "",
    "public_ip": "",
    "init_ready": false
  },
  "database": {
    "driver": "sqlite",
    "dsn": "/b/Kelpo/data/kelpo.db",
    "max_open_conns": 4,
    "max_idle_conns": 2,
    "conn_max_lifetime_mins": 30
  },
  "paths": {
    "install": "/b/Kelpo",
    "certificate": "/b/Kelpo/ssl",
    "config": "/b/Kelpo/config",
    "data": "/b/Kelpo/data",
    "log": "/b/Kelpo/logs",
    "backup": "/b/Kelpo/backups"
  },
  "acme": {
    "ca": "letsencrypt",
    "environment": "staging",
    "account_email": "",
    "renewal_check_interval_days": 3,
    "renewal_near_expiry_days": 10,
    "renewal_threshold_days": 6,
    "renewal_urgent_threshold_days": 3,
    "renewal_max_retries": 3,
    "renewal_retry_interval_mins": 30,
    "propagation_timeout_secs": 900,
    "propagation_polling_interval_secs": 10,
    "ari_enabled": true,
    "renewal_parallelism": 4
  },
  "dns": {
    "provider": "",
    "credential_ref": "",
    "verification_state": "not_configured"
  },
  "notification": {
    "http_enabled": false,
    "smtp_enabled": false,
    "provider": "",
    "endpoint": "",
    "http_path": "/api/email/send",
    "http_login_path": "/api/login",
    "http_auth_mode": "none",
    "http_credential_ref": "",
    "http_headers": {},
    "event_mode": "detailed",
    "include_deployment_details": false,
    "include_certificate_serial": false,
    "include_management_url": false,
    "sender_name": "Kelpo",
    "sender_email": "",
    "recipients": null,
    "timeout_secs": 10,
    "retry_count": 3,
    "retry_intervals_secs": [
      30,
      120,
      600
    ],
    "smtp_host": "",
    "smtp_port": 587,
    "smtp_username": "",
    "smtp_credential_ref": "",
    "smtp_mode": "starttls",
    "smtp_allow_plaintext_auth": false
  }
}
)";

// Neither directory level exists beforehand, so Save must create both, with the parent closed to
// other users. The missing .tmp file shows that the temporary was renamed into place.
TEST(ConfigSaveTest, WritesKeysInRecordOrderWithTwoSpaceIndent) {
  TempDir dir;
  const std::string path = dir.Path("nested/config/kelpo.json");
  ASSERT_TRUE(Default("/b").Save(path).ok());
  EXPECT_EQ(ReadText(path), kDefaultFile);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.Path("nested/config")), 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ConfigSaveTest, RoundTripKeepsEveryValue) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  Config c = Default("/b");
  c.setup_ready = true;
  c.admin = {.username = "root", .email = "Ops@Example.com", .password_hash = "$2a$10$abc"};
  c.web.hostname = "m.example.com";
  c.dns = {.provider = "cloudflare", .credential_ref = "secret://dns/cf", .verification_state = "verified"};
  // Inserted in reverse order on purpose: the map sorts its keys, so X-A is written before X-Z.
  c.notification.http_headers = std::map<std::string, std::string>{{"X-Z", "1"}, {"X-A", "<&>"}};
  c.notification.recipients = std::vector<std::string>{"a@example.com", "b@example.com"};
  c.notification.sender_name = "Kelpo \"证书\"\n";
  c.notification.retry_count = 1;
  c.notification.retry_intervals_secs = {5};
  c.metrics.token_ref = "secret://metrics/scrape";
  ASSERT_TRUE(c.Save(path).ok());

  const std::string text = ReadText(path);
  // The two closing braces at the end of the pattern pin metrics as the last section.
  EXPECT_NE(text.find("\"metrics\": {\n    \"token_ref\": \"secret://metrics/scrape\"\n  }\n}"), std::string::npos)
      << text;
  // Sorted header keys; characters unsafe in HTML escaped.
  EXPECT_NE(text.find("\"http_headers\": {\n      \"X-A\": \"\\u003c\\u0026\\u003e\",\n      \"X-Z\": \"1\"\n    }"),
            std::string::npos)
      << text;
  // Quotes and the newline are escaped, while the Chinese characters are written as plain UTF-8.
  EXPECT_NE(text.find("\"sender_name\": \"Kelpo \\\"证书\\\"\\n\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  auto back = Load(path);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Loading normalises, so equality holds only as long as the record contains no empty or zero
  // value that normalisation would fill.
  EXPECT_EQ(*back, c);
}

// Validation comes before any file access: the message carries no step prefix, and the old content
// remains.
TEST(ConfigSaveTest, InvalidRecordWritesNothing) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  WriteText(path, "old");
  Config c = Default("/b");
  c.server.port = 0;
  EXPECT_EQ(c.Save(path).message(), "服务监听端口无效：0");
  EXPECT_EQ(ReadText(path), "old");
}

TEST(ConfigSaveTest, ReplacesExistingFileAndStaleTemporary) {
  TempDir dir;
  const std::string path = dir.Path("kelpo.json");
  WriteText(path, "old");
  // The leftover also gets looser permissions, 0644. If Save kept that file's mode or content, the
  // rename would carry it to the final path, which the checks on text and mode rule out.
  WriteText(path + ".tmp", "stale leftover that is longer than anything");
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(Default("/b").Save(path).ok());
  EXPECT_EQ(ReadText(path), kDefaultFile);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ConfigSaveTest, FailuresNameTheStep) {
  TempDir dir;
  // The directory cannot be created below a regular file.
  WriteText(dir.Path("file"), "x");
  // "file" is a regular file, so "file/sub" cannot be created and Save stops before writing.
  const Status dir_err = Default("/b").Save(dir.Path("file/sub/kelpo.json"));
  EXPECT_EQ(dir_err.message().rfind("创建配置目录失败：", 0), 0u) << dir_err.message();

  // A symbolic link at the temporary path is never followed.
  const std::string path = dir.Path("kelpo.json");
  fs::create_symlink(dir.Path("victim"), path + ".tmp");
  const Status tmp_err = Default("/b").Save(path);
  EXPECT_EQ(tmp_err.message().rfind("写入临时配置文件失败：", 0), 0u) << tmp_err.message();
  // The link's target does not exist, so writing through the link would have created it; its
  // absence proves the link was not followed.
  EXPECT_FALSE(fs::exists(dir.Path("victim")));
  fs::remove(path + ".tmp");

  // Renaming onto a directory fails and removes the temporary file.
  fs::create_directory(dir.Path("isdir"));
  fs::create_directory(dir.Path("isdir/child"));
  const Status rename_err = Default("/b").Save(dir.Path("isdir"));
  EXPECT_EQ(rename_err.message().rfind("替换配置文件失败：", 0), 0u) << rename_err.message();
  // The temporary name is the target path plus ".tmp", here a sibling of the directory.
  EXPECT_FALSE(fs::exists(dir.Path("isdir.tmp")));
}

}  // namespace
}  // namespace kelpo::config
