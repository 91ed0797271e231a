// The urlencoded form of the password-reset page.
#include <cstddef>
#include <cstdint>

#include "backend/internal/httpapi/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto form = kelpo::httpapi::ParseForm(std::string_view(reinterpret_cast<const char*>(data), size));
  if (form.ok()) {
    // Reading both sizes touches each name and value of an accepted form; a refused one ends the
    // run without further checks.
    for (const auto& [name, value] : *form) (void)(name.size() + value.size());
  }
  return 0;
}
