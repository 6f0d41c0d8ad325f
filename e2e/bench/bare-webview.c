/* The yardstick of the start-up figures: one GTK window with one WebKitGTK view. Given a folder,
 * it serves that folder's files through the "app" scheme, registered as the program registers
 * it (secure, CORS-enabled), and loads app://localhost/index.html; given an address, it loads
 * that. It accepts a WebDriver session the same way the program does, so both are measured by
 * the same means. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView* the_view;
static gchar* the_folder;

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return the_view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)context;
  (void)data;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

/* A driver ending its session closes the view; without a handler the session cannot end. */
static void on_view_close(WebKitWebView* view, gpointer window) {
  (void)view;
  gtk_widget_destroy(GTK_WIDGET(window));
}

static const char* content_type_of(const char* path) {
  static const char* const types[][2] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  for (gsize i = 0; i < G_N_ELEMENTS(types); ++i) {
    if (g_str_has_suffix(path, types[i][0])) return types[i][1];
  }
  return "application/octet-stream";
}

/* The file under the folder, read whole and handed over as it is. */
static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || *path == '\0' || g_strcmp0(path, "/") == 0) path = "/index.html";
  gchar* file = g_build_filename(the_folder, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  GError* error = NULL;
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &contents, &length, &error)) {
    if (error == NULL) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GBytes* bytes = g_bytes_new_take(contents, length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)length);
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_free(file);
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("bare-webview: cannot open a display\n");
    return 1;
  }
  if (argc != 2) {
    g_printerr("usage: bare-webview FOLDER|URI\n");
    return 2;
  }
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "bare-webview", NULL);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "bare-webview", NULL);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_free(data_dir);
  g_free(cache_dir);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);

  const gchar* uri = argv[1];
  if (g_file_test(argv[1], G_FILE_TEST_IS_DIR)) {
    the_folder = g_strdup(argv[1]);
    webkit_web_context_register_uri_scheme(context, "app", on_scheme_request, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    uri = "app://localhost/index.html";
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  const gchar* inspector = g_getenv("WEBKIT_INSPECTOR_SERVER");
  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "is-controlled-by-automation", inspector && *inspector, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  gtk_widget_show(GTK_WIDGET(the_view));
  g_signal_connect(the_view, "close", G_CALLBACK(on_view_close), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show(window); /* shown, as the program's main window is */
  webkit_web_view_load_uri(the_view, uri);
  gtk_main();
  return 0;
}
