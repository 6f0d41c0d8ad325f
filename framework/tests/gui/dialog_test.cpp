// Native dialogs: message boxes and save pickers answered through their callbacks.
#include "gui_harness.hpp"

using namespace gui_test;

namespace {

// ---- dialogs -------------------------------------------------------------------------------------

template <class T>
T* find_toplevel(GType type) {
  // Returns the last visible toplevel of the given GType in GTK's list, or null. Hidden windows,
  // such as boxes already answered, are skipped.
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = static_cast<T*>(l->data);
  // Only the list links are freed; the windows remain owned by GTK.
  g_list_free(all);
  return found;
}

TEST_F(GtkBackendTest, MessageDialogAnswersThroughItsCallback) {
  struct Case {
    std::string kind;
    bool ok_cancel;
    int response;
    GtkMessageType type;
    bool expected;
  };
  // Each case gives the kind sent, whether OK/Cancel is offered, the response to simulate, the GTK
  // message type expected and the answer the callback should get. A delete event, which is the box
  // being closed, answers false just as Cancel does.
  const std::vector<Case> cases = {
      {"info", false, GTK_RESPONSE_OK, GTK_MESSAGE_INFO, true},
      {"warning", true, GTK_RESPONSE_OK, GTK_MESSAGE_WARNING, true},
      {"error", true, GTK_RESPONSE_CANCEL, GTK_MESSAGE_ERROR, false},
      {"info", true, GTK_RESPONSE_DELETE_EVENT, GTK_MESSAGE_INFO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.response));
    desk::MessageDialogSpec spec;
    spec.message = "Hello from the test";
    spec.title = "Test box";
    spec.kind = c.kind;
    spec.ok_cancel = c.ok_cancel;
    std::optional<bool> answer;
    // The callback only records the answer. The test sees it by polling while the main loop runs.
    harness().backend->message_dialog(spec, [&](bool ok) { answer = ok; });
    GtkMessageDialog* dialog = nullptr;
    // The assignment inside the predicate keeps the dialog pointer that was found.
    ASSERT_TRUE(
        spin_until([&] { return (dialog = find_toplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG)); }));
    GtkMessageType type;
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, c.type);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Test box");
    EXPECT_FALSE(answer.has_value());  // the box does not block
    // Emits the response directly, as if the user had pressed the button.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
    // Lets the answered box disappear before the next case looks for a visible message dialog.
    spin_for(50ms);
  }
}

TEST_F(GtkBackendTest, SaveDialogStartsAtTheDefaultPathAndReturnsTheChoice) {
  auto folder = std::filesystem::path(g_get_home_dir()) / "dialog-folder";
  std::filesystem::create_directories(folder);
  desk::FileDialogSpec spec;
  spec.save = true;
  spec.default_path = (folder / "backup.log").string();
  spec.filters = {{"Logs", {"log", "txt"}}};
  // The outer optional records whether the callback has run. The inner one is the chosen path, or
  // nullopt on cancel.
  std::optional<std::optional<std::string>> answer;
  harness().backend->file_dialog(spec, [&](std::optional<std::string> path) { answer = std::move(path); });
  GtkFileChooserDialog* dialog = nullptr;
  ASSERT_TRUE(spin_until(
      [&] { return (dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
  // Gives the chooser time to settle before its name field is read. That field should hold the
  // file part of default_path.
  spin_for(200ms);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  EXPECT_STREQ(name, "backup.log");
  g_free(name);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::optional<std::string>((folder / "backup.log").string()));

  // A cancelled picker answers nothing.
  answer.reset();
  // Clears every field, so the second picker is a plain folder chooser with no default path and no
  // filters.
  spec = {};
  spec.directory = true;
  harness().backend->file_dialog(spec, [&](std::optional<std::string> path) { answer = std::move(path); });
  ASSERT_TRUE(spin_until(
      [&] { return (dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
