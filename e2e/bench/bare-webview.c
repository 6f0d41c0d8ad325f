/* The yardstick of the start-up figures: one GTK window, hidden, with one WebKitGTK view that
 * loads the page named on the command line. It accepts a WebDriver session the same way the
 * program does, so both are measured by the same means. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView *the_view;

static WebKitWebView *on_create_web_view(WebKitAutomationSession *session, gpointer data) {
  (void)session;
  (void)data;
  return the_view;
}

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer data) {
  (void)context;
  (void)data;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

/* A driver ending its session closes the view; without a handler the session cannot end. */
static void on_view_close(WebKitWebView *view, gpointer window) {
  (void)view;
  gtk_widget_destroy(GTK_WIDGET(window));
}

int main(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("bare-webview: cannot open a display\n");
    return 1;
  }
  if (argc != 2) {
    g_printerr("usage: bare-webview URI\n");
    return 2;
  }
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  const gchar *inspector = g_getenv("WEBKIT_INSPECTOR_SERVER");
  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "is-controlled-by-automation", inspector && *inspector, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  gtk_widget_show(GTK_WIDGET(the_view));
  g_signal_connect(the_view, "close", G_CALLBACK(on_view_close), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(the_view, argv[1]);
  gtk_main();
  return 0;
}
