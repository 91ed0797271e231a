// The certificate upload: the Content-Type's boundary (first input line), then
// the multipart body fed in pieces whose size comes from the second line.
// Limits are small so that every limit is reached by small inputs.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "backend/internal/httpapi/multipart.h"
#include "backend/internal/testsupport/testsupport.h"

namespace {

std::string_view Line(std::string_view* rest) {
  const size_t end = rest->find('\n');
  std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelpo::testsupport::TempDir temp;  // removed with its content at exit
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto boundary = kelpo::httpapi::MultipartBoundary(Line(&input));
  if (!boundary.ok()) return 0;
  const std::string_view piece_text = Line(&input);
  size_t piece = 0;
  std::from_chars(piece_text.data(), piece_text.data() + piece_text.size(), piece);
  if (piece == 0 || piece > input.size()) piece = input.size() == 0 ? 1 : input.size();
  const kelpo::httpapi::MultipartLimits limits{
      .max_body = 8192, .max_file = 2048, .max_values = 1024, .max_part_header = 512, .max_parts = 16};
  kelpo::httpapi::MultipartParser parser(*boundary, limits, temp.path());
  for (size_t at = 0; at < input.size(); at += piece) {
    if (!parser.Feed(input.substr(at, piece)).ok()) break;
  }
  auto form = parser.Finish();
  if (form.ok()) {
    for (const auto& file : form->files()) {
      if (access(file.path.c_str(), F_OK) != 0) __builtin_trap();  // a listed file must exist until the form goes
    }
  }
  return 0;
}
