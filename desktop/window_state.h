// The window's size and position between starts, kept in a small file in the
// configuration directory, and where to open the window from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::desktop {

inline constexpr char kWindowStateFile[] = "window-state.json";

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowState {
  WindowRect frame;  // position and size while not maximised
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// The saved state; none when the file is missing, unreadable or malformed
// (the window then opens centred at its default size).
std::optional<WindowState> LoadWindowState(const std::string& path);
core::Status SaveWindowState(const std::string& path, const WindowState& state);

// Where to open: the saved frame grown to the minimum size and shrunk to the
// monitor it lies on. None (open centred) when nothing was saved or when its
// top-left corner is on no monitor any more (a monitor was unplugged).
std::optional<WindowRect> OpeningFrame(const std::optional<WindowState>& saved, const std::vector<WindowRect>& monitors,
                                       int min_width, int min_height);

}  // namespace kelpo::desktop
