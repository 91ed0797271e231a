/*
 * Seals a small archive in memory and checks that it opens unchanged with the right passphrase and
 * is refused once the passphrase, a byte, the length or a header field is altered. The damage
 * tests start from one good sealed string and alter a copy, so a refusal can be put down to that
 * one change. Path rules are checked both directly and through SealArchive.
 */
#include "backend/internal/admin/archive.h"

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"

namespace kelpo::admin {
namespace {

// The cheapest accepted cost keeps the suite fast; the default is checked once.
constexpr KdfCost kCheap{.log2_n = 10, .r = 8, .p = 1};

// The key file's contents start with a NUL, so the explicit length 9 (1 + 1 + 6 + 1 bytes) is
// needed; without it the string would end at once. The literal is split because the b of "binary"
// would otherwise be read as another hex digit of \x01. ssl/a has no directory entry of its own.
std::vector<ArchiveEntry> Sample() {
  return {{ArchiveEntry::Kind::kFile, "config/kelpo.json", "{\"version\":1}\n"},
          {ArchiveEntry::Kind::kDirectory, "ssl", ""},
          {ArchiveEntry::Kind::kFile, "ssl/a/key.pem", std::string("\0\x01" "binary\xff", 9)},
          {ArchiveEntry::Kind::kFile, "data/empty", ""}};
}

TEST(ArchiveTest, RoundTripAtEveryAcceptedCost) {
  core::FakeEnv env;
  for (const KdfCost cost : {kCheap, KdfCost{}}) {
    auto sealed = SealArchive(Sample(), "correct horse", &env, cost);
    ASSERT_TRUE(sealed.ok()) << sealed.status().message();
    EXPECT_EQ(sealed->find("binary"), std::string::npos);  // nothing in the clear
    auto opened = OpenArchive(*sealed, "correct horse");
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_EQ(*opened, Sample());
  }
}

TEST(ArchiveTest, WrongPassphraseAndEveryDamagedByteAreRefused) {
  core::FakeEnv env;
  auto sealed = SealArchive(Sample(), "correct horse", &env, kCheap);
  ASSERT_TRUE(sealed.ok());
  auto wrong = OpenArchive(*sealed, "correct horsf");
  EXPECT_TRUE(wrong.status().Contains(BadPassphraseOrDamaged())) << wrong.status().message();
  // Header (cost bytes excepted: they are bounded first), salt, nonce, body and tag.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string damaged = *sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_FALSE(OpenArchive(damaged, "correct horse").ok()) << "byte " << i;
  }
  EXPECT_FALSE(OpenArchive(sealed->substr(0, sealed->size() - 1), "correct horse").ok());
  EXPECT_FALSE(OpenArchive(*sealed + "x", "correct horse").ok());
}

TEST(ArchiveTest, HostileHeadersAreRefusedBeforeKeyDerivation) {
  core::FakeEnv env;
  auto sealed = SealArchive(Sample(), "pw", &env, kCheap);
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    size_t offset;
    char value;
  };
  for (const Case& c : {Case{"magic", 0, 'X'}, Case{"version", 8, 2}, Case{"huge N", 9, 40}, Case{"r zero", 10, 0},
                        Case{"huge p", 11, 100}}) {
    std::string bad = *sealed;
    bad[c.offset] = c.value;
    auto opened = OpenArchive(bad, "pw");
    EXPECT_FALSE(opened.ok()) << c.name;
    // Tells a header refusal from a failed decryption: the altered field has to be reported with
    // some other error than the passphrase one.
    EXPECT_FALSE(opened.status().Contains(BadPassphraseOrDamaged())) << c.name;
  }
  // Eight bytes of magic with no version byte at offset 8, so the input ends inside the header.
  EXPECT_FALSE(OpenArchive("KELPOBAK", "pw").ok());
}

TEST(ArchiveTest, PathsMustStayInsideTheTarget) {
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/"}) {
    EXPECT_FALSE(IsSafeArchivePath(bad)) << bad;
    core::FakeEnv env;
    EXPECT_FALSE(SealArchive({{ArchiveEntry::Kind::kFile, bad, "x"}}, "pw", &env, kCheap).ok()) << bad;
  }
  for (const char* good : {"config/kelpo.json", "ssl/_wildcard.example.com/single/20260101-V1.0/key.pem", ".hidden"}) {
    EXPECT_TRUE(IsSafeArchivePath(good)) << good;
  }
  core::FakeEnv env;
  EXPECT_FALSE(SealArchive(Sample(), "", &env, kCheap).ok());
}

}  // namespace
}  // namespace kelpo::admin
