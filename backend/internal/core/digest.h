// Message digests and MACs over byte strings (std::string holds raw bytes):
// used by the ACME, DNS API request signing and mail API signing code.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::core {

// Raw digest bytes.
std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);
// Raw MAC bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
// Lower-case hexadecimal of raw bytes.
std::string Hex(std::string_view bytes);
// Equality of secrets (tokens, code hashes) whose running time does not depend
// on where the texts differ; only a length difference returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelpo::core
