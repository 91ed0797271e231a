// The desktop window: one WebKitGTK web view whose every request is answered
// in-process through a custom URI scheme.
#pragma once

#include <functional>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/httpapi/http.h"
#include "desktop/window_script.h"

namespace kelpo::desktop {

struct WindowOptions {
  std::string title = "Kelpo SSL 证书管理";
  int width = 1440;
  int height = 900;
  int min_width = 1100;
  int min_height = 720;
  // Background colour on the 0-255 scale; alpha 1 (not 255) as the shell expects.
  int red = 246, green = 248, blue = 252, alpha = 1;
  // Where the window's size and position are kept between starts; empty:
  // not kept (the window opens centred).
  std::string state_path;
  // Steps run in the page once it has loaded, after which the window closes
  // (self-check and tests only; empty for a normal start).
  WindowScript script;
};

// Runs the window until it is closed. The window shows only its own pages
// (kelpo://app/...): links elsewhere open in the system browser. Its title
// follows the page's title. `serve` answers every web view request
// (from worker threads); `on_close` runs once, on the UI thread, while the
// window is closing and before this returns.
core::Status RunWindow(const WindowOptions& options, httpapi::Handler serve, std::function<void()> on_close);

}  // namespace kelpo::desktop
