// The boundary between the program and its window module. The window (GTK and
// WebKitGTK) lives in a loadable module next to the executable, so the
// headless server never maps a GUI library; the program loads it only when
// the window opens.
#pragma once

#include "desktop/window.h"

namespace kelpo::desktop {

inline constexpr char kWindowModuleFile[] = "kelpo-window.so";
inline constexpr char kWindowModuleEntry[] = "kelpo_window_module";
// Raised whenever WindowModule or the types it passes change shape.
inline constexpr int kWindowModuleABI = 2;

struct WindowModule {
  int abi = kWindowModuleABI;
  core::Status (*run)(const WindowOptions& options, httpapi::Handler serve, std::function<void()> on_close) = nullptr;
};

}  // namespace kelpo::desktop

// Exported by the module.
extern "C" const kelpo::desktop::WindowModule* kelpo_window_module();
