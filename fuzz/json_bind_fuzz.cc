// The JSON request binding every endpoint uses: one value within the limit,
// then a strict object reading members of every supported type, with the body
// either whole or streamed in pieces as the listener delivers an upload.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "backend/internal/httpapi/bind.h"

namespace {

constexpr int64_t kLimit = 64 << 10;

// Delivers the body in pieces whose sizes come from the first input byte.
class PieceSource : public kelpo::httpapi::BodySource {
 public:
  PieceSource(std::string_view body, size_t piece) : body_(body), piece_(piece) {}
  kelpo::core::Result<bool> Next(std::string* out) override {
    const size_t n = std::min(piece_, body_.size());
    out->append(body_.substr(0, n));
    body_.remove_prefix(n);
    return !body_.empty();
  }

 private:
  std::string_view body_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kelpo::httpapi::Request req;
  if (piece == 0) {
    req.body = std::string(body);
  } else {
    req.body_source = std::make_shared<PieceSource>(body, piece);
  }
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::optional<bool> opt_flag;
  std::optional<std::string> opt_text;
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
  std::map<std::string, std::string> map;
  const kelpo::core::Json* raw = nullptr;
  kelpo::core::Status status = kelpo::httpapi::BindObject(&req, kLimit, [&](kelpo::core::StrictObject& o) {
    o.Text("name", &text)
        .Int("port", &number)
        .Bool("enabled", &flag)
        .OptBool("auto", &opt_flag)
        .OptText("note", &opt_text)
        .TextList("domains", &texts)
        .IntList("ids", &numbers)
        .TextMap("credentials", &map)
        .Raw("extra", &raw);
    if (raw != nullptr) {
      if (auto nested = kelpo::core::StrictObject::From(*raw, "extra"); nested.ok()) {
        std::string inner;
        nested->Text("value", &inner);
        (void)nested->Finish();
      }
    }
  });
  (void)status.message();
  return 0;
}
