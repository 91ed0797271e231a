// secrets.json as found on disk: the document, then every entry opened with
// the master key (Base64 nonce and ciphertext, the AEAD, the values inside).
#include <cstddef>
#include <cstdint>

#include "backend/internal/secretstore/document.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ss = kelpo::secretstore;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto doc = ss::ParseDocument(text); doc.ok()) (void)ss::SerializeDocument(*doc);

  static const kelpo::testsupport::TempDir dir;  // removed with its content at exit
  // The key the corpus entries were sealed with.
  kelpo::testsupport::WriteAll(dir.Join(ss::kMasterKeyFile), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n");
  kelpo::testsupport::WriteAll(dir.Join(ss::kSecretsFile), text);
  auto store = ss::Store::Open(dir.path());
  if (!store.ok()) return 0;
  const auto ctx = kelpo::core::Context::Background();
  auto listed = (*store)->List(ctx, "");
  if (!listed.ok()) return 0;
  for (const auto& entry : *listed) (void)(*store)->Get(ctx, entry.reference);
  return 0;
}
