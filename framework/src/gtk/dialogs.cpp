// Native dialogs: message boxes and the open, folder and save pickers, answered on the main
// thread when the user closes them; and opening an address in the user's own program.
#include "backend.hpp"

namespace desk::gtk {

struct MessageDialogState {
  std::function<void(bool)> done;
};

// Off the main thread the call re-posts itself with the spec and callback moved in, so the box is
// always built on the main thread; the callback then runs once, with true only for the OK button.
void GtkBackend::message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) {
  if (!on_ui_thread()) {
    post([this, spec = std::move(spec), done = std::move(done)]() mutable {
      message_dialog(std::move(spec), std::move(done));
    });
    return;
  }
  // Any kind other than "warning" or "error", the empty string included, shows an information box.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (spec.kind == "warning")
    type = GTK_MESSAGE_WARNING;
  else if (spec.kind == "error")
    type = GTK_MESSAGE_ERROR;
  // An empty or unknown label gives no parent, and the box is then not tied to any window's
  // lifetime.
  GtkWindow* parent = parent_for(spec.parent_label);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
      spec.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title ? spec.title->c_str() : "");
  // Freed only by the destroy notify, which runs when the dialog is destroyed and its closure
  // released.
  auto* state = new MessageDialogState{std::move(done)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<MessageDialogState*>(data);
        // Moving out is not enough: a moved-from std::function need not be empty, and clearing it
        // keeps the destroy notify from answering a second time with false.
        auto done = std::move(s->done);
        s->done = nullptr;
        // Destroying the box releases the closure, which runs the destroy notify and frees the
        // state, so only the local copy of the callback is used after this.
        gtk_widget_destroy(GTK_WIDGET(d));
        try {
          // Cancel, Escape and the title-bar close all give responses other than GTK_RESPONSE_OK,
          // so they answer false.
          if (done) done(response == GTK_RESPONSE_OK);
        } catch (...) {
        }
      }),
      state,
      +[](gpointer data, GClosure*) {
        // A box destroyed without an answer (its parent went away) still settles the call.
        auto* s = static_cast<MessageDialogState*>(data);
        try {
          if (s->done) s->done(false);
        } catch (...) {
        }
        delete s;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

struct FileDialogState {
  std::function<void(std::optional<std::string>)> done;
};

// Works like message_dialog: built on the main thread, the callback gets the chosen path when the
// user accepts and std::nullopt on cancel or when no local filename is available.
void GtkBackend::file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
  if (!on_ui_thread()) {
    post([this, spec = std::move(spec), done = std::move(done)]() mutable {
      file_dialog(std::move(spec), std::move(done));
    });
    return;
  }
  // Saving wins over a folder pick when both flags are set.
  GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* default_title = spec.save ? "Save File" : spec.directory ? "Select Folder" : "Open File";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(spec.title ? spec.title->c_str() : default_title,
                                                             parent_for(spec.parent_label), action,
                                                             spec.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (spec.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Example: "/home/u/notes.txt", not a folder, opens in /home/u; a save suggests the name
  // notes.txt, an open preselects that file.
  if (spec.default_path && !spec.default_path->empty()) {
    const std::string& path = *spec.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      if (spec.save)
        gtk_file_chooser_set_current_name(chooser, base);
      else
        gtk_file_chooser_set_filename(chooser, path.c_str());
      g_free(dir);
      g_free(base);
    }
  }
  for (const FileDialogFilter& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // An extension "png" becomes the pattern "*.png"; a bare "*" is kept as it is, so the filter
      // matches every file.
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Freed in the response handler, which takes the callback out first.
  auto* state = new FileDialogState{std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<FileDialogState*>(data);
                     std::optional<std::string> chosen;
                     // Only an accepted dialog yields a path; any other response leaves chosen
                     // empty.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = file;
                         g_free(file);
                       }
                     }
                     // Moved out before the state is deleted so it can still run afterwards.
                     auto finish = std::move(s->done);
                     delete s;
                     // Not inside its own signal emission.
                     post_to_main([d] { g_object_unref(d); });
                     try {
                       if (finish) finish(std::move(chosen));
                     } catch (...) {
                     }
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Returns an empty status on success; on failure the message names the address and GLib's reason,
// or a fallback text when GLib gives none.
Status GtkBackend::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no program opens " + uri;
    if (error) g_error_free(error);
    return make_error("cannot open " + uri + ": " + text);
  }
  return {};
}

}  // namespace desk::gtk
