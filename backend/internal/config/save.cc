// Writing kelpo.json: validated first, then replaced through a temporary file
// so a crash leaves either the old or the new content.
#include <sys/stat.h>

#include <cerrno>

#include "backend/internal/config/config.h"
#include "backend/internal/config/json_codec.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"

namespace kelpo::config {

using core::Status;

core::Status Config::Save(const std::string& path) const {
  const Config copy = *this;
  KELPO_RETURN_IF_ERROR(copy.Validate());
  const std::string dir = core::DirName(path);
  if (Status s = core::MakePrivateDirs(dir); !s.ok()) return Status::Wrap("创建配置目录失败：", s);
  auto text = EncodeConfig(copy);
  if (!text.ok()) return Status::Wrap("编码配置失败：", text.status());
  core::WriteStep step = core::WriteStep::kNone;
  if (Status s = core::WriteFileDurably(path, *text, {.mode = 0600, .temp_path = path + ".tmp"}, &step); !s.ok()) {
    return Status::Wrap(step == core::WriteStep::kPlace ? "替换配置文件失败：" : "写入临时配置文件失败：", s);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return Status::Wrap("设置配置文件权限失败：", Status::FromErrno("chmod " + path, errno));
  }
  return Status();
}

}  // namespace kelpo::config
