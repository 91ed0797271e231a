// Builds without a desktop toolkit: the window is unavailable, serve mode works.
#include "desktop/window.h"

namespace kelpo::desktop {

core::Status RunWindow(const WindowOptions&, httpapi::Handler, std::function<void()>) {
  return core::Status::Error("此版本未包含桌面窗口，请使用 kelpo serve");
}

}  // namespace kelpo::desktop
