/*
 * Keeps the window's frame and maximised flag as JSON and works out from them where the window
 * opens. LoadWindowState gives a complete, range-checked state or none, and OpeningFrame accepts
 * that optional as it is, so a first start and a damaged file both end in no frame.
 * SaveWindowState writes the same five keys the loader reads.
 */
#include "desktop/window_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/internal/core/atomic_file.h"

namespace kelpo::desktop {
namespace {

// Larger than any real screen: a value beyond it is not a window size.
constexpr int kMaxExtent = 100000;

// The right and bottom edges lie outside, so with monitors side by side at x 0 and x 1920, a point
// at x 1920 belongs to the second one alone.
bool Contains(const WindowRect& area, int x, int y) {
  return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

}  // namespace

std::optional<WindowState> LoadWindowState(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowState s;
  for (auto [key, out] : {std::pair{"x", &s.frame.x}, {"y", &s.frame.y}, {"width", &s.frame.width},
                          {"height", &s.frame.height}}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const long long v = it->get<long long>();
    // Checked before the cast, so the value fits an int, and sums such as x + width stay far from
    // overflow. Negative positions pass, since a monitor may lie left of or above the origin.
    if (v < -kMaxExtent || v > kMaxExtent) return std::nullopt;
    *out = static_cast<int>(v);
  }
  if (s.frame.width <= 0 || s.frame.height <= 0) return std::nullopt;
  // The flag is optional: a missing key means not maximised, but a value of another type refuses
  // the whole file.
  if (const auto it = j.find("maximized"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.maximized = it->get<bool>();
  }
  return s;
}

core::Status SaveWindowState(const std::string& path, const WindowState& state) {
  const nlohmann::json j = {{"x", state.frame.x},
                            {"y", state.frame.y},
                            {"width", state.frame.width},
                            {"height", state.frame.height},
                            {"maximized", state.maximized}};
  return core::WriteFileAtomic(path, j.dump() + "\n", 0600);
}

std::optional<WindowRect> OpeningFrame(const std::optional<WindowState>& saved, const std::vector<WindowRect>& monitors,
                                       int min_width, int min_height) {
  if (!saved) return std::nullopt;
  WindowRect f = saved->frame;
  const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                    [&](const WindowRect& m) { return Contains(m, f.x, f.y); });
  if (monitor == monitors.end()) return std::nullopt;
  // The minimum wins over the monitor: with a minimum of 1100 on a monitor 1024 wide, the width is
  // 1100. The size must be settled first, because the position below is computed from it.
  f.width = std::max(min_width, std::min(f.width, monitor->width));
  f.height = std::max(min_height, std::min(f.height, monitor->height));
  // Keep the whole window on that monitor where it fits.
  f.x = std::max(monitor->x, std::min(f.x, monitor->x + monitor->width - f.width));
  // For y 600 and height 900 on a monitor 1040 high from 0, the lowest start is 140, so y becomes
  // 140. If the window is taller than the monitor, the outer max keeps its top edge visible.
  f.y = std::max(monitor->y, std::min(f.y, monitor->y + monitor->height - f.height));
  return f;
}

}  // namespace kelpo::desktop
