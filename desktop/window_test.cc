// The window module, loaded as the program loads it, under Xvfb: closing the
// window while a request is running cancels that request and waits for it
// before the shutdown hook (which closes the runtime) runs.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/window.h"

namespace kelpo::desktop {
namespace {

gboolean CloseEveryWindow(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

TEST(WindowTest, ClosingWaitsForTheRequestInFlightBeforeShutdown) {
  std::atomic<bool> slow_entered{false}, slow_saw_cancel{false}, slow_done{false};
  std::atomic<bool> closed_after_slow{false}, close_ran{false};
  httpapi::Handler serve = [&](const httpapi::Request& req, httpapi::Response& res) {
    if (req.path == "/slow") {
      slow_entered = true;
      g_idle_add(CloseEveryWindow, nullptr);  // the user closes the window now
      slow_saw_cancel = !req.ctx.WaitFor(std::chrono::seconds(30)).ok();
      // Clean-up after cancellation still uses what the runtime owns.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slow_done = true;
      res.status = 200;
      res.body = "late";
      return;
    }
    res.status = 200;
    res.headers.emplace("Content-Type", "text/html; charset=utf-8");
    res.body = "<!doctype html><title>t</title><script>fetch('/slow'); fetch('/slow');</script>";
  };
  WindowOptions options;
  const core::Status s = RunWindow(options, serve, [&] {
    close_ran = true;
    closed_after_slow = slow_done.load();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(slow_entered);
  EXPECT_TRUE(slow_saw_cancel);
  EXPECT_TRUE(close_ran);
  EXPECT_TRUE(closed_after_slow) << "the runtime closed while a request was still running";
}

}  // namespace
}  // namespace kelpo::desktop
