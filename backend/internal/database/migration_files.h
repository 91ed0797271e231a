// The migration scripts embedded at build time, by their path
// "migrations/<dialect>/<version>_<name>.sql".
#pragma once

#include <optional>
#include <string_view>

namespace kelpo::database {

std::optional<std::string_view> MigrationFile(std::string_view path);

}  // namespace kelpo::database
