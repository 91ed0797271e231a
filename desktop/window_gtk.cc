#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "desktop/request_pool.h"
#include "desktop/window_module.h"

namespace kelpo::desktop {
namespace {

constexpr char kScheme[] = "kelpo";
constexpr char kStartURL[] = "kelpo://app/";

// A finished request waiting for the UI thread, where WebKit must be called.
struct Pending {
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
  bool closed = false;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<RequestPool> pool;
  guint probe_source = 0;  // the self-check's next poll, or 0

  // Answers handed from the workers to the UI thread.
  std::mutex mu;
  std::deque<std::unique_ptr<Pending>> finished;
  guint deliver_source = 0;  // the idle source that will deliver them, or 0
  bool loop_running = true;
};

void Finish(std::unique_ptr<Pending> p) {
  const std::string& body = p->response.body;
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(p->response.status),
                                        std::string(httpapi::StatusText(p->response.status)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [k, v] : p->response.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) content_type = v;
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(p->request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_object_unref(p->request);
}

// Runs on the UI thread: answers every finished request.
gboolean DeliverFinished(gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  std::deque<std::unique_ptr<Pending>> batch;
  {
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
    shell->deliver_source = g_idle_add(DeliverFinished, shell);
  }
}

std::string ReadBody(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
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
  req.remote_addr = "127.0.0.1:0";  // in-process requests come from this machine
  req.ctx = shell->requests_ctx;
  g_object_ref(request);
  auto job = [shell, request, req = std::move(req)]() mutable {
    req.body = ReadBody(request);
    auto p = std::make_unique<Pending>(Pending{request, {}});
    shell->serve(req, p->response);
    HandOver(shell, std::move(p));
  };
  if (!shell->pool->Submit(std::move(job))) {
    // The window is closing: nothing will read the answer.
    webkit_uri_scheme_request_finish_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closing"));
    g_object_unref(request);
  }
}

void CloseOnce(Shell* shell) {
  if (shell->closed) return;
  shell->closed = true;
  shell->cancel_requests();
}

// After the main loop has stopped: waits for every request, answers what
// finished, removes the pending wake-up so no callback outlives the shell,
// and only then lets the runtime close.
void DrainAndClose(Shell* shell) {
  if (shell->probe_source != 0) g_source_remove(shell->probe_source);
  shell->probe_source = 0;
  shell->pool->Shutdown();
  {
    std::lock_guard lock(shell->mu);
    shell->loop_running = false;
    if (shell->deliver_source != 0) g_source_remove(shell->deliver_source);
    shell->deliver_source = 0;
  }
  std::deque<std::unique_ptr<Pending>> rest;
  {
    std::lock_guard lock(shell->mu);
    rest.swap(shell->finished);
  }
  for (auto& p : rest) Finish(std::move(p));
  if (shell->on_close) shell->on_close();
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer user_data) {
  CloseOnce(static_cast<Shell*>(user_data));
  return FALSE;  // let the window be destroyed
}

void OnDestroy(GtkWidget*, gpointer user_data) {
  CloseOnce(static_cast<Shell*>(user_data));
  gtk_main_quit();
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface != nullptr) {
    cairo_surface_write_to_png(surface, shell->options.snapshot_png.c_str());
    cairo_surface_destroy(surface);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  gtk_widget_destroy(shell->window);
}

void OnProbe(GObject* source, GAsyncResult* result, gpointer user_data);

gboolean Probe(gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  shell->probe_source = 0;
  webkit_web_view_evaluate_javascript(
      shell->view,
      "(() => { const e = document.querySelector('[data-testid=status-service]') ||"
      " document.querySelector('[data-testid=status-error]'); return e ? e.textContent : ''; })()",
      -1, nullptr, nullptr, nullptr, OnProbe, shell);
  return G_SOURCE_REMOVE;
}

void OnProbe(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::string text;
  if (value != nullptr) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  }
  if (text.empty()) {
    shell->probe_source = g_timeout_add(100, Probe, shell);
    return;
  }
  std::ofstream(shell->options.selftest_output) << text;
  if (!shell->options.snapshot_png.empty()) {
    webkit_web_view_get_snapshot(shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, OnSnapshot, shell);
    return;
  }
  gtk_widget_destroy(shell->window);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  if (event == WEBKIT_LOAD_FINISHED && !shell->options.selftest_output.empty()) Probe(shell);
}

// Workers for the web view's requests; more than a page issues at once.
constexpr size_t kRequestWorkers = 8;

core::Status RunGtkWindow(const WindowOptions& options, httpapi::Handler serve, std::function<void()> on_close) {
  if (!gtk_init_check(nullptr, nullptr)) return core::Status::Error("无法初始化桌面窗口（没有可用的显示器）");
  Shell shell;
  shell.pool.emplace(kRequestWorkers);
  std::tie(shell.requests_ctx, shell.cancel_requests) = core::Context::WithCancel(core::Context::Background());
  shell.serve = std::move(serve);
  shell.on_close = std::move(on_close);
  shell.options = options;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  const GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0,
                           options.alpha >= 1 ? 1.0 : 0.0};
  webkit_web_view_set_background_color(shell.view, &background);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

  g_signal_connect(shell.window, "delete-event", G_CALLBACK(OnDelete), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(OnDestroy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(OnLoadChanged), &shell);

  webkit_web_view_load_uri(shell.view, kStartURL);
  gtk_widget_show_all(shell.window);
  gtk_main();
  CloseOnce(&shell);
  DrainAndClose(&shell);
  return core::Status();
}

constexpr WindowModule kModule{kWindowModuleABI, RunGtkWindow};

}  // namespace
}  // namespace kelpo::desktop

extern "C" __attribute__((visibility("default"))) const kelpo::desktop::WindowModule* kelpo_window_module() {
  return &kelpo::desktop::kModule;
}
