// RunWindow for the program: loads the window module from the executable's
// directory and hands over to it.
#include <dlfcn.h>

#include "backend/internal/core/paths.h"
#include "desktop/entry_paths.h"
#include "desktop/window_module.h"

namespace kelpo::desktop {

core::Status RunWindow(const WindowOptions& options, httpapi::Handler serve, std::function<void()> on_close) {
  const std::string path = core::DirName(ExecutablePath()) + "/" + kWindowModuleFile;
  // Never unloaded: GTK and WebKit keep threads and exit handlers of their own.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return core::Status::Error("无法加载桌面窗口模块 " + path + "（" + (why ? why : "未知原因") +
                               "），无界面运行请使用 kelpo serve");
  }
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kWindowModuleEntry));
  const WindowModule* window = entry != nullptr ? entry() : nullptr;
  if (window == nullptr || window->abi != kWindowModuleABI || window->run == nullptr) {
    return core::Status::Error("桌面窗口模块 " + path + " 与本程序版本不匹配");
  }
  return window->run(options, std::move(serve), std::move(on_close));
}

}  // namespace kelpo::desktop
