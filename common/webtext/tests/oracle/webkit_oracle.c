/* Runs one script in a WebKitGTK page and prints the text it returns: the page engine's own
 * TextDecoder answers the bridge's decoding questions (see webkit_oracle.sh). */
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static GMainLoop* loop;
static char* script;
/* Starts as failure, so the process exits 1 unless finished receives a value from the script; main
   returns it. */
static int status = 1;

static void finished(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  /* On failure the result is NULL and error is set, so its message goes to stderr and status stays
     1. */
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    fputs(text, stdout);
    g_free(text);
    status = 0;
  } else {
    fprintf(stderr, "webkit_oracle: %s\n", error->message);
  }
  /* Quitting the loop either way lets main return, so a failing script still ends the process. */
  g_main_loop_quit(loop);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  /* Waiting for the finished load runs the script in the loaded document, not before one exists. */
  if (event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, finished, NULL);
}

int main(int argc, char** argv) {
  /* Returns 2 when the argument count is wrong or GTK cannot start. */
  if (argc != 2 || !gtk_init_check(&argc, &argv)) return 2;
  if (!g_file_get_contents(argv[1], &script, NULL, NULL)) return 2;
  GtkWidget* window = gtk_offscreen_window_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  /* The load's completion triggers load_changed, which starts the script. */
  webkit_web_view_load_html(view, "<!doctype html><title>oracle</title>", "http://localhost/");
  loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return status;
}
