// The file format is shared with other implementations: entries sealed by an
// independent AES-GCM implementation (Python's cryptography package) must
// open here, and entries sealed here must open there.
#include <gtest/gtest.h>

#include "backend/internal/core/timefmt.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::secretstore {
namespace {

using testsupport::Quote;
using testsupport::RunShell;
using testsupport::TempDir;
using testsupport::WriteAll;

// One context without a deadline of its own serves all tests here.
const core::Context kCtx = core::Context::Background();
// An absolute path, so the interpreter does not depend on PATH.
constexpr char kPython[] = "/usr/bin/python3";

// Written by the Python script below from fixed key and nonce bytes.
TEST(SecretStoreInterop, FixedVectorOpens) {
  TempDir tmp;
  // The key text ends in a line feed, as an editor or shell would leave it, and must still load as
  // a valid key.
  WriteAll(tmp.Join("master.key"), "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\n");
  WriteAll(tmp.Join("secrets.json"), R"({
  "version": 1,
  "items": {
    "secret://dns/cloudflare/fixed": {
      "nonce": "ZGVmZ2hpamtsbW5v",
      "ciphertext": "Mzm/FhC2IvFVBzHK4EcekinvNzi4Tt9Q3b7CLdmZh6wqYqVt3DDmfkKXdMeP4Ko/6/8kQHxZAA",
      "updated_at": "2025-06-01T08:00:00.123456789+08:00"
    }
  }
}
)");
  // Opening must pick up the key written above. If it made a new one, the entry below could not be
  // decrypted.
  auto store = Store::Open(tmp.path());
  // ASSERT rather than EXPECT, because the following lines dereference the result.
  ASSERT_TRUE(store.ok()) << store.status().message();
  auto values = (*store)->Get(kCtx, "secret://dns/cloudflare/fixed");
  ASSERT_TRUE(values.ok()) << values.status().message();
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*values, (Values{{"api_token", "tok-123"}, {"zone", "例子"}}));
  auto listed = (*store)->List(kCtx, "secret://dns/");
  ASSERT_EQ(listed->size(), 1u);
  // The stored time has an offset of +08:00, so 08:00 comes back as 00:00 UTC, with all nine
  // fractional digits preserved.
  EXPECT_EQ(core::FormatRFC3339Nano((*listed)[0].updated_at), "2025-06-01T00:00:00.123456789Z");
}

constexpr char kPythonWriter[] = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
raw = lambda b: base64.b64encode(b).decode().rstrip("=")
key = os.urandom(32)
with open(os.path.join(d, "master.key"), "w") as f:
    f.write(raw(key))
entries = json.loads(sys.stdin.read())
items = {}
for ref, values in entries.items():
    nonce = os.urandom(12)
    pt = json.dumps(values, sort_keys=True, separators=(",", ":")).encode()
    ct = AESGCM(key).encrypt(nonce, pt, ref.encode())
    items[ref] = {"nonce": raw(nonce), "ciphertext": raw(ct), "updated_at": "2025-01-02T03:04:05Z"}
with open(os.path.join(d, "secrets.json"), "w") as f:
    json.dump({"version": 1, "items": items}, f, indent=2)
)PY";

// Plays the other implementation as reader and checks the layout strictly: final line feed, member
// order, entries sorted by bytes, and a plaintext that is compact sorted JSON with unescaped
// UTF-8. A failed assert ends the script with a non-zero exit code, which the test sees. The
// missing padding is restored first: 43 characters get one "=" to reach 44.
constexpr char kPythonReader[] = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
unraw = lambda s: base64.b64decode(s + "=" * (-len(s) % 4), validate=True)
key = unraw(open(os.path.join(d, "master.key")).read())
assert len(key) == 32
text = open(os.path.join(d, "secrets.json")).read()
assert text.endswith("}\n")
doc = json.loads(text)
assert list(doc) == ["version", "items"] and doc["version"] == 1
assert list(doc["items"]) == sorted(doc["items"], key=lambda r: r.encode())
out = {}
for ref, item in doc["items"].items():
    assert list(item) == ["nonce", "ciphertext", "updated_at"]
    assert len(item["nonce"]) == 16 and "=" not in item["ciphertext"]
    pt = AESGCM(key).decrypt(unraw(item["nonce"]), unraw(item["ciphertext"]), ref.encode())
    values = json.loads(pt)
    assert pt.decode() == json.dumps(values, sort_keys=True, separators=(",", ":"), ensure_ascii=False), pt
    out[ref] = values
print(json.dumps(out, sort_keys=True))
)PY";

bool PythonCryptographyAvailable() {
  // The exit code of the import is the whole answer; the traceback of a failed import is
  // discarded.
  return RunShell(std::string(kPython) + " -c 'import cryptography' 2>/dev/null").exit_code == 0;
}

TEST(SecretStoreInterop, PythonSealsAndWeOpen) {
  ASSERT_TRUE(PythonCryptographyAvailable()) << "python3-cryptography is required (scripts/install-deps.sh)";
  TempDir tmp;
  const std::string entries =
      R"({"secret://ssh/1": {"kind": "ssh_private_key", "private_key": "-----BEGIN X-----\nabc\n"},
          "secret://notification/z": {"password": "p\u00e4ss \"quoted\"", "username": "ops"},
          "secret://empty": {}})";
  // The script contains quotes and line breaks, so it has to be quoted to reach the shell command
  // as one argument.
  const auto run = RunShell(std::string(kPython) + " -c " + Quote(kPythonWriter) + " " + Quote(tmp.path()), entries);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ(*(*store)->Get(kCtx, "secret://ssh/1"),
            (Values{{"kind", "ssh_private_key"}, {"private_key", "-----BEGIN X-----\nabc\n"}}));
  EXPECT_EQ(*(*store)->Get(kCtx, "secret://notification/z"),
            (Values{{"password", "p\xc3\xa4ss \"quoted\""}, {"username", "ops"}}));
  // An entry without values exists and reads as an empty map, unlike an unknown reference, which
  // is an error.
  EXPECT_TRUE((*store)->Get(kCtx, "secret://empty")->empty());
  // A change rewrites the whole document; the Python entries survive it.
  ASSERT_TRUE((*store)->Put(kCtx, "secret://new", {{"a", "b"}}).ok());
  EXPECT_EQ((*store)->Get(kCtx, "secret://ssh/1")->at("kind"), "ssh_private_key");
}

TEST(SecretStoreInterop, WeSealAndPythonOpens) {
  ASSERT_TRUE(PythonCryptographyAvailable()) << "python3-cryptography is required (scripts/install-deps.sh)";
  TempDir tmp;
  // The directory is still empty, so this creates the key file that the reader script loads.
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store.ok());
  // Stored before the acme entry although it sorts after it, so the reader's order check shows
  // that sorting does not depend on the order of the calls.
  ASSERT_TRUE((*store)->Put(kCtx, "secret://dns/cloudflare/Zz", {{"api_token", "tok"}, {"zone", "例子.com"}}).ok());
  ASSERT_TRUE((*store)->Put(kCtx, "secret://acme/letsencrypt/staging", {{"email", "ops@example.com"}}).ok());
  // A non-ASCII reference checks that both sides authenticate the same UTF-8 bytes. Its first byte
  // is 0xC3, so it sorts after the ASCII references.
  ASSERT_TRUE((*store)->Put(kCtx, "secret://Ä", {}).ok());
  const auto run = RunShell(std::string(kPython) + " -c " + Quote(kPythonReader) + " " + Quote(tmp.path()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            "{\"secret://acme/letsencrypt/staging\": {\"email\": \"ops@example.com\"}, "
            "\"secret://dns/cloudflare/Zz\": {\"api_token\": \"tok\", \"zone\": \"\\u4f8b\\u5b50.com\"}, "
            "\"secret://\\u00c4\": {}}\n");
}

}  // namespace
}  // namespace kelpo::secretstore
