# Generates a C++ source holding every migration script, so the scripts are
# part of the executable. Run as: cmake -DOUT=<file.cc> -DDIR=<migrations dir> -P embed_migrations.cmake
file(GLOB_RECURSE scripts RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT scripts)
set(body "")
foreach(script ${scripts})
  file(READ ${DIR}/${script} text)
  string(APPEND body "    {\"migrations/${script}\", R\"kelposql(${text})kelposql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from backend/internal/database/migrations; do not edit.
#include \"backend/internal/database/migration_files.h\"

#include <map>

namespace kelpo::database {

std::optional<std::string_view> MigrationFile(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kFiles = {
${body}  };
  auto it = kFiles.find(path);
  if (it == kFiles.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelpo::database
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
