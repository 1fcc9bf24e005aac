// The floor of the start-up benchmark: the least a program does to show the welcome page.
// GTK 3 and WebKitGTK with their default settings, one 1000 × 720 window holding one web
// view, the same built front end served from the same scheme. Prints "load-finished <uri>"
// for every finished load, as the desktop probe does. Usage: qx_startup_floor <front end dir>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

static const char* front_end;

static const char* mime_of(const char* path) {
  const char* dot = std::strrchr(path, '.');
  const char* types[][2] = {{".html", "text/html"},  {".js", "text/javascript"},
                            {".css", "text/css"},    {".svg", "image/svg+xml"},
                            {".png", "image/png"},   {".webp", "image/webp"},
                            {".woff2", "font/woff2"}};
  for (const auto& type : types)
    if (dot && std::strcmp(dot, type[0]) == 0) return type[1];
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || std::strcmp(path, "/") == 0 || !*path) path = "/index.html";
  gchar* file = g_build_filename(front_end, path, nullptr);
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (g_file_get_contents(file, &data, &size, &error)) {
    GInputStream* stream = g_memory_input_stream_new_from_data(data, gssize(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), mime_of(path));
    g_object_unref(stream);
  } else {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
  g_free(file);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("load-finished %s\n", webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  front_end = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quillmar", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillmar");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillmar");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillmar School Desktop");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillmar://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
