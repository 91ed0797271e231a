/*
 * Runs a desktop window whose WebKit view gets its pages from a handler in the same process. A
 * request is unpacked on the UI thread, served on a pool worker and queued under a mutex, and an
 * idle callback on the UI thread hands the answer back to WebKit. The callbacks share one Shell on
 * the stack of RunGtkWindow, which therefore cancels, drains and joins all request work before it
 * returns. Window geometry is tracked through events and saved after the loop ends. An optional
 * script of steps starts at the first finished load, and its end destroys the window.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "desktop/worker_pool.h"
#include "desktop/window_bridge.h"
#include "desktop/window_module.h"
#include "desktop/window_state.h"

namespace kelpo::desktop {
namespace {

constexpr char kScheme[] = "kelpo";


// A finished request waiting for the UI thread, where WebKit must be called.
struct Pending {
  // Taken in OnSchemeRequest and released by Finish, so a Pending that is dropped without Finish
  // would leak the request.
  WebKitURISchemeRequest* request;  // owned reference
  httpapi::Response response;
};

// Requests run on a bounded pool. Closing the window cancels them; RunWindow
// then waits for every one to finish and delivers or drops their answers
// before the runtime closes and before this state is destroyed.
struct Shell {
  core::Context requests_ctx = core::Context::Background();
  core::Context::CancelFn cancel_requests;
  httpapi::Handler serve;
  std::function<void()> on_close;
  // Makes CloseOnce harmless to repeat: the delete event, the destroy signal and the end of
  // RunGtkWindow all call it.
  bool closed = false;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Must be filled before the scheme handler is registered, because OnSchemeRequest and
  // DrainAndClose use it without checking.
  std::optional<WorkerPool> pool;

  // Size and position while not maximised, as last seen; saved at close.
  WindowState geometry;

  // The script's progress (tests and self-check only).
  size_t next_step = 0;
  bool script_started = false;
  bool reload_pending = false;  // a reload step waits for its page
  // Owned; replaced at each eval step and released in DrainAndClose.
  GCancellable* step_cancel = nullptr;
  guint step_timeout = 0;  // cancels a step that runs too long, or 0
  nlohmann::json report = nlohmann::json::array();

  // Answers handed from the workers to the UI thread.
  std::mutex mu;
  // This queue, deliver_source and loop_running are touched by both workers and the UI thread, so
  // they are used only while mu is held.
  std::deque<std::unique_ptr<Pending>> finished;
  guint deliver_source = 0;  // the idle source that will deliver them, or 0
  bool loop_running = true;
};

// Call on the UI thread only. Consumes the answer and gives up the request reference it carries.
void Finish(std::unique_ptr<Pending> p) {
  const std::string& body = p->response.body;
  // The stream needs its own copy of the body: WebKit may read it after this function returns,
  // when p and its string are gone. g_free releases the copy together with the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(p->response.status),
                                        std::string(httpapi::StatusText(p->response.status)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [k, v] : p->response.headers) {
    // Header names compare without regard to case, and the last match wins. The type is also set
    // on the response itself, besides staying in the header list.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) content_type = v;
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(p->request, resp);
  // The response and the stream are released here, but the headers are not, since their ownership
  // has already passed to the response.
  g_object_unref(resp);
  g_object_unref(stream);
  g_object_unref(p->request);
}

// Runs on the UI thread: answers every finished request.
gboolean DeliverFinished(gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  std::deque<std::unique_ptr<Pending>> batch;
  {
    // Swapping under the lock lets Finish run without it, so workers can keep queueing. Clearing
    // the id in the same step means an answer queued after the swap arms a new wake-up. If three
    // answers arrive before the idle callback runs, the first arms it, the others only join the
    // queue, and one pass delivers all three.
    std::lock_guard lock(shell->mu);
    batch.swap(shell->finished);
    shell->deliver_source = 0;
  }
  for (auto& p : batch) Finish(std::move(p));
  return G_SOURCE_REMOVE;
}

// Runs on a worker: queues the answer and wakes the UI thread once.
void HandOver(Shell* shell, std::unique_ptr<Pending> p) {
  std::lock_guard lock(shell->mu);
  shell->finished.push_back(std::move(p));
  if (shell->loop_running && shell->deliver_source == 0) {
    // The id is stored while the lock is still held. The UI thread may start DeliverFinished at
    // once, but it waits at the lock and so cannot clear the id before it has been written.
    shell->deliver_source = g_idle_add(DeliverFinished, shell);
  }
}

// Reads (on a worker) the body stream taken on the UI thread: WebKit's
// request object may only be touched there, the stream it hands out may be
// read anywhere. Takes the stream's reference.
std::string ReadBody(GInputStream* in) {
  if (in == nullptr) return "";
  std::string body;
  char buf[65536];
  while (true) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

// Runs on the UI thread and copies what the handler needs out of WebKit's object, so the worker
// handles only plain data, the body stream and an opaque request pointer.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  httpapi::Request req;
  req.method = webkit_uri_scheme_request_get_http_method(request);
  // kelpo://app/path?query → target "/path?query"
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed != nullptr) {
    const char* path = g_uri_get_path(parsed);
    const char* query = g_uri_get_query(parsed);
    req.target = (path && *path) ? path : "/";
    if (query) req.target += std::string("?") + query;
    g_uri_unref(parsed);
  } else {
    req.target = "/";
  }
  req.ParseTarget();
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace(name, value);
  }
  req.ctx = shell->requests_ctx;
  // Keeps the request alive after this callback returns. Finish drops the reference, or the
  // refusal branch below does.
  g_object_ref(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  // The raw shell pointer stays valid because DrainAndClose waits for the pool before the Shell is
  // destroyed.
  auto job = [shell, request, body, req = std::move(req)]() mutable {
    req.body = ReadBody(body);
    auto p = std::make_unique<Pending>(Pending{request, {}});
    shell->serve(req, p->response);
    HandOver(shell, std::move(p));
  };
  // A refused job never runs, so the body stream and the extra request reference still have to be
  // released here.
  if (!shell->pool->Submit(std::move(job))) {
    // The window is closing: nothing will read the answer.
    if (body != nullptr) g_object_unref(body);
    webkit_uri_scheme_request_finish_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closing"));
    g_object_unref(request);
  }
}

// Only cancels the shared context and does not wait, so it can be called from a signal handler;
// the waiting is left to DrainAndClose.
void CloseOnce(Shell* shell) {
  if (shell->closed) return;
  shell->closed = true;
  shell->cancel_requests();
}

// After the main loop has stopped: waits for every request, answers what
// finished, removes the pending wake-up so no callback outlives the shell,
// and only then lets the runtime close.
void DrainAndClose(Shell* shell) {
  // The timer carries the shell pointer, so it must not outlive this call.
  if (shell->step_timeout != 0) g_source_remove(shell->step_timeout);
  shell->step_timeout = 0;
  if (shell->step_cancel != nullptr) g_object_unref(shell->step_cancel);
  shell->step_cancel = nullptr;
  // Has to come before the final swap: a job still running could otherwise queue an answer after
  // it, and that request would never be finished.
  shell->pool->Shutdown();
  {
    std::lock_guard lock(shell->mu);
    shell->loop_running = false;
    // Removing the source leaves its undelivered answers in the queue, where the swap below picks
    // them up.
    if (shell->deliver_source != 0) g_source_remove(shell->deliver_source);
    shell->deliver_source = 0;
  }
  std::deque<std::unique_ptr<Pending>> rest;
  {
    std::lock_guard lock(shell->mu);
    rest.swap(shell->finished);
  }
  for (auto& p : rest) Finish(std::move(p));
  // Comes last because jobs may call serve until the pool has shut down.
  if (shell->on_close) shell->on_close();
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer user_data) {
  CloseOnce(static_cast<Shell*>(user_data));
  return FALSE;  // let the window be destroyed
}

// Also cancels the requests itself, because FinishScript destroys the window directly and no
// delete event comes first.
void OnDestroy(GtkWidget*, gpointer user_data) {
  CloseOnce(static_cast<Shell*>(user_data));
  gtk_main_quit();
}

// --- size and position ---

std::vector<WindowRect> MonitorWorkAreas() {
  std::vector<WindowRect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  return areas;
}

// Opens where the window was last closed, else centred at the default size
// (shrunk to the screen when the screen is smaller).
void PlaceWindow(Shell* shell) {
  GtkWindow* window = GTK_WINDOW(shell->window);
  const WindowOptions& o = shell->options;
  const std::vector<WindowRect> areas = MonitorWorkAreas();
  const std::optional<WindowState> saved =
      o.state_path.empty() ? std::nullopt : LoadWindowState(o.state_path);
  // Reading saved->maximized below relies on OpeningFrame returning a frame only when saved holds
  // a value.
  if (const std::optional<WindowRect> frame = OpeningFrame(saved, areas, o.min_width, o.min_height)) {
    gtk_window_set_default_size(window, frame->width, frame->height);
    gtk_window_move(window, frame->x, frame->y);
    // Recorded by hand because OnConfigure ignores a maximised window: if it opens maximised and
    // closes that way, this frame is what gets saved again.
    shell->geometry.frame = *frame;
    if (saved->maximized) gtk_window_maximize(window);
    return;
  }
  int width = o.width, height = o.height;
  if (!areas.empty()) {
    // The minimum is applied last and so beats the screen size. With a default of 1200 and a
    // minimum of 800, a 1000 wide area gives 1000, while a 600 wide one gives 800.
    width = std::max(o.min_width, std::min(width, areas.front().width));
    height = std::max(o.min_height, std::min(height, areas.front().height));
  }
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

gboolean OnConfigure(GtkWidget* widget, GdkEvent*, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  // While maximised the frame is left alone, so it keeps the size and position to restore.
  if (!shell->geometry.maximized) {
    WindowRect& f = shell->geometry.frame;
    gtk_window_get_position(GTK_WINDOW(widget), &f.x, &f.y);
    gtk_window_get_size(GTK_WINDOW(widget), &f.width, &f.height);
  }
  return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer user_data) {
  static_cast<Shell*>(user_data)->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void SaveGeometry(const Shell* shell) {
  // Runs after the window is destroyed, so it relies on the recorded geometry and never asks the
  // widget. A frame without a width counts as never seen and is not written.
  if (shell->options.state_path.empty() || shell->geometry.frame.width <= 0) return;
  // Best effort: a window that cannot remember its place still closes.
  (void)SaveWindowState(shell->options.state_path, shell->geometry);
}

// --- what the view may show ---

// The view shows only the window's own pages; a link elsewhere that the user
// followed opens in the system browser, anything else is dropped.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request never passes this test, even for one of the window's own pages, so no
  // second view is opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsWindowURL(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool web_link = uri.starts_with("https://") || uri.starts_with("http://");
  // Without the gesture check, a script in the page could open the system browser by itself.
  if (web_link && webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  }
  return TRUE;
}

// A page with no title, or an empty one, falls back to the title from the options.
void OnTitleChanged(GObject*, GParamSpec*, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  const gchar* title = webkit_web_view_get_title(shell->view);
  gtk_window_set_title(GTK_WINDOW(shell->window),
                       title != nullptr && *title != '\0' ? title : shell->options.title.c_str());
}

// F5 and Ctrl+R reload the page, as in a browser.
gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  // Shift or Caps Lock turns the key value into the capital letter, so both forms are tested.
  if (event->keyval == GDK_KEY_F5 || (ctrl && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R))) {
    webkit_web_view_reload(shell->view);
    return TRUE;
  }
  return FALSE;
}

// --- the script (self-check and tests) ---

void RunNextStep(Shell* shell);

// The report is written first, since destroying the window leads through OnDestroy to the end of
// the main loop.
void FinishScript(Shell* shell) {
  if (!shell->options.script.report.empty()) {
    std::ofstream(shell->options.script.report) << shell->report.dump(2) << "\n";
  }
  gtk_widget_destroy(shell->window);
}

// Every step ends here, whatever its kind. The first failure stops the script: with three steps of
// which the second fails, the report holds two entries.
void StepDone(Shell* shell, bool ok, std::string value) {
  // A timer left running would fire during a later step and cancel that one instead.
  if (shell->step_timeout != 0) g_source_remove(shell->step_timeout);
  shell->step_timeout = 0;
  const ScriptStep& step = shell->options.script.steps[shell->next_step];
  // Must come before the push below, which moves value away.
  if (ok && !step.save.empty()) std::ofstream(step.save) << value;
  shell->report.push_back({{"ok", ok}, {"value", std::move(value)}});
  ++shell->next_step;
  if (!ok || shell->next_step == shell->options.script.steps.size()) return FinishScript(shell);
  RunNextStep(shell);
}

// A timed-out step also arrives here, as a cancellation error. Undefined and null results are
// reported as an empty string.
void OnEvalDone(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return StepDone(shell, false, why);
  }
  std::string text;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s != nullptr ? s : "";
    g_free(s);
  }
  g_object_unref(value);
  StepDone(shell, true, std::move(text));
}

gboolean OnStepTimeout(gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  // The source removes itself on return, so the id is cleared to keep StepDone from removing it
  // again. The step is not finished here; cancelling makes OnEvalDone run with an error, and that
  // reports it.
  shell->step_timeout = 0;
  g_cancellable_cancel(shell->step_cancel);
  return G_SOURCE_REMOVE;
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string why = error != nullptr ? error->message : "no snapshot";
    if (error != nullptr) g_error_free(error);
    return StepDone(shell, false, why);
  }
  // For a snapshot step, text is the path of the PNG to write.
  const std::string& path = shell->options.script.steps[shell->next_step].text;
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  StepDone(shell, written, written ? path : "cannot write " + path);
}

// Starts one step and returns at once; a later callback reports it through StepDone. next_step
// must be a valid index, which StepDone checks before calling.
void RunNextStep(Shell* shell) {
  const ScriptStep& step = shell->options.script.steps[shell->next_step];
  switch (step.kind) {
    case ScriptStep::Kind::kEval:
      if (shell->step_cancel != nullptr) g_object_unref(shell->step_cancel);
      // A cancelled GCancellable stays cancelled, so each eval step gets a fresh one.
      shell->step_cancel = g_cancellable_new();
      shell->step_timeout = g_timeout_add(static_cast<guint>(step.timeout.count()), OnStepTimeout, shell);
      webkit_web_view_call_async_javascript_function(shell->view, step.text.c_str(), -1, nullptr, nullptr, nullptr,
                                                     shell->step_cancel, OnEvalDone, shell);
      return;
    case ScriptStep::Kind::kReload:
      // Lets OnLoadChanged tell the load this step waits for from loads the page starts itself.
      shell->reload_pending = true;
      webkit_web_view_reload(shell->view);
      return;
    case ScriptStep::Kind::kSnapshot:
      webkit_web_view_get_snapshot(shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                   OnSnapshot, shell);
      return;
  }
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  if (event != WEBKIT_LOAD_FINISHED || shell->options.script.empty()) return;
  // Only the first finished load starts the script. Later ones matter only while a reload step is
  // waiting and are ignored otherwise.
  if (!shell->script_started) {
    shell->script_started = true;
    RunNextStep(shell);
  } else if (shell->reload_pending) {
    shell->reload_pending = false;
    StepDone(shell, true, "");
  }
}

// Workers for the web view's requests; more than a page issues at once.
constexpr size_t kRequestWorkers = 8;

// Blocks until the window is gone, and the calling thread serves as the UI thread. If no display
// can be opened it returns an error without calling serve or on_close.
core::Status RunGtkWindow(const WindowOptions& options, httpapi::Handler serve, std::function<void()> on_close) {
  if (!gtk_init_check(nullptr, nullptr)) return core::Status::Error("无法初始化桌面窗口（没有可用的显示器）");
  Shell shell;
  shell.pool.emplace(WorkerPoolOptions{.max_threads = kRequestWorkers});
  std::tie(shell.requests_ctx, shell.cancel_requests) = core::Context::WithCancel(core::Context::Background());
  shell.serve = std::move(serve);
  shell.on_close = std::move(on_close);
  shell.options = options;

  WebKitWebContext* context = webkit_web_context_get_default();
  // Requests can arrive from the first page load on, so the pool, context and handler are set
  // before this point. No destroy function is given because the Shell lives on the stack.
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), options.title.c_str());
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  PlaceWindow(&shell);

  shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // Colour channels are scaled from 0–255 to 0–1, so 51 becomes 0.2. Alpha is all or nothing:
  // anything below 1 makes the background fully transparent.
  const GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0,
                           options.alpha >= 1 ? 1.0 : 0.0};
  webkit_web_view_set_background_color(shell.view, &background);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

  // Connected before the page is loaded and the window shown, so that the first load and configure
  // events are not missed.
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(OnDelete), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(OnDestroy), &shell);
  g_signal_connect(shell.window, "configure-event", G_CALLBACK(OnConfigure), &shell);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(OnWindowState), &shell);
  g_signal_connect(shell.window, "key-press-event", G_CALLBACK(OnKeyPress), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(OnLoadChanged), &shell);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &shell);
  g_signal_connect(shell.view, "notify::title", G_CALLBACK(OnTitleChanged), &shell);

  webkit_web_view_load_uri(shell.view, (std::string(kWindowOrigin) + "/").c_str());
  gtk_widget_show_all(shell.window);
  gtk_main();
  // Does nothing if OnDestroy has already cancelled the requests. It stands before the drain so
  // that handlers watching the context can stop early and shorten the wait.
  CloseOnce(&shell);
  SaveGeometry(&shell);
  DrainAndClose(&shell);
  return core::Status();
}

constexpr WindowModule kModule{kWindowModuleABI, RunGtkWindow};

}  // namespace
}  // namespace kelpo::desktop

// C linkage keeps the symbol name unmangled and default visibility exports it, so it can be looked
// up by name at run time. The returned table is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const kelpo::desktop::WindowModule* kelpo_window_module() {
  return &kelpo::desktop::kModule;
}
