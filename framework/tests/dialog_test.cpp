// The dialog plugin on the mock backend: what it asks the backend to show and what the page gets.
#include <gtest/gtest.h>

#include "desk/app.hpp"
#include "desk/dialog.hpp"
#include "desk/mock.hpp"

using namespace desk;

namespace {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppDefinition def;
    WindowConfig main;
    main.label = "main";
    def.config.windows = {main};
    // The grant also names "confirm", so that call passes the grant check and gets as far as the
    // plugin's command lookup. NoCommandAnswersConfirm depends on this.
    for (const char* cmd : {"message", "open", "save", "confirm"})
      def.grant.allowed[std::string("plugin:dialog|") + cmd] = {
          GrantEntry{true, "", {"main"}, {}, std::nullopt}};
    Builder builder;
    // Only the dialog plugin is registered. The single argument stands for the program name.
    builder.args({"prog"}).plugin(std::make_unique<DialogPlugin>());
    auto built = builder.build(std::move(def), backend);
    // A failed build stops the test here and prints the builder's message, before app is ever
    // used.
    ASSERT_TRUE(built.ok()) << built.error().message;
    app.emplace(built.value());
  }

  // Sends a command as the page of "main" would. A missing reply is recorded as a failure and
  // replaced by a default CallResult, so the checks on ok and json that follow still run.
  MockBackend::CallResult call(const std::string& command, nlohmann::json args) {
    auto r = backend->invoke("main", "plugin:dialog|" + command, std::move(args));
    EXPECT_TRUE(r) << command << " got no answer";
    return r.value_or(MockBackend::CallResult{});
  }

  // The same MockBackend is handed to the built App, so tests can read back every dialog the
  // plugin asked it to show.
  std::shared_ptr<MockBackend> backend = std::make_shared<MockBackend>();
  // Stays empty until SetUp has built the App.
  std::optional<App> app;
};

}  // namespace

TEST_F(DialogTest, MessageShowsTheBoxAndAnswersWhichButton) {
  // The stub answers true for a box without OK/Cancel and false for one with it, so the two calls
  // below yield "true" and then "false".
  backend->answer_message = [](const MessageDialogSpec& spec) { return !spec.ok_cancel; };

  auto alert = call("message", {{"message", "Saved."}});
  EXPECT_TRUE(alert.ok);
  EXPECT_EQ(alert.json, "true");

  // The "OkCancel" buttons value reaches the backend as ok_cancel set to true.
  auto ask = call("message", {{"message", "Delete the schedule?"},
                              {"title", "Confirm"},
                              {"kind", "warning"},
                              {"buttons", "OkCancel"}});
  EXPECT_TRUE(ask.ok);
  EXPECT_EQ(ask.json, "false");

  auto shown = backend->messages_shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].message, "Saved.");
  // A request without title or kind reaches the backend with no title and with kind "info".
  EXPECT_FALSE(shown[0].title.has_value());
  EXPECT_EQ(shown[0].kind, "info");
  EXPECT_FALSE(shown[0].ok_cancel);
  // The parent is the window the call came from.
  EXPECT_EQ(shown[0].parent_label, "main");
  EXPECT_EQ(shown[1].title, std::optional<std::string>("Confirm"));
  EXPECT_EQ(shown[1].kind, "warning");
  EXPECT_TRUE(shown[1].ok_cancel);
}

TEST_F(DialogTest, PickersPassTheirSettingsAndAnswerThePathOrNull) {
  std::optional<std::string> next = "/home/u/Backups";
  // The lambda reads next by reference, so each picker answers whatever next holds at that moment.
  // Resetting next further down stands for a cancelled picker.
  backend->answer_file = [&](const FileDialogSpec&) { return next; };

  auto folder = call("open", {{"directory", true}, {"title", "Choose Folder"}, {"defaultPath", "/home/u"}});
  EXPECT_TRUE(folder.ok);
  EXPECT_EQ(folder.json, "\"/home/u/Backups\"");

  // A path is handed back as a JSON string, whatever characters it holds.
  next = "/home/u/logs \"today\"\\x.txt";
  auto save = call("save", {{"defaultPath", "logs.txt"},
                            {"filters", {{{"name", "Text"}, {"extensions", {"txt", "log"}}}}}});
  EXPECT_TRUE(save.ok);
  // The reply is parsed before comparing, so only the string round-trip is checked, whatever
  // escaping the quote and backslash received.
  EXPECT_EQ(nlohmann::json::parse(save.json), *next);

  next.reset();
  // An empty object is a valid save request, because every argument is optional.
  auto cancelled = call("save", nlohmann::json::object());
  EXPECT_TRUE(cancelled.ok);
  // A cancelled picker reaches the page as JSON null with ok set, not as an error.
  EXPECT_EQ(cancelled.json, "null");

  auto shown = backend->file_dialogs_shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[0].directory);
  EXPECT_FALSE(shown[0].save);
  EXPECT_EQ(shown[0].title, std::optional<std::string>("Choose Folder"));
  EXPECT_EQ(shown[0].default_path, std::optional<std::string>("/home/u"));
  EXPECT_EQ(shown[0].parent_label, "main");
  EXPECT_TRUE(shown[1].save);
  EXPECT_FALSE(shown[1].directory);
  EXPECT_EQ(shown[1].default_path, std::optional<std::string>("logs.txt"));
  ASSERT_EQ(shown[1].filters.size(), 1u);
  EXPECT_EQ(shown[1].filters[0].name, "Text");
  EXPECT_EQ(shown[1].filters[0].extensions, (std::vector<std::string>{"txt", "log"}));
}

TEST_F(DialogTest, BadArgumentsAreRejectedBeforeAnythingIsShown) {
  // Each case gives the command, its arguments, and a piece of text the rejection must contain.
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error_part;
  } cases[] = {
      {"message", nlohmann::json::object(), "invalid args `message` for command `plugin:dialog|message`"},
      {"message", {{"message", 42}}, "invalid args `message`"},
      {"message", {{"message", "x"}, {"kind", "fatal"}}, "invalid args `kind`"},
      {"message", {{"message", "x"}, {"buttons", "YesNo"}}, "invalid args `buttons`"},
      {"message", {{"message", "x"}, {"title", 5}}, "invalid args `title`"},
      {"message", nlohmann::json::array({"x"}), "expected an object"},
      {"open", {{"directory", "yes"}}, "invalid args `directory` for command `plugin:dialog|open`"},
      {"open", {{"multiple", true}}, "several paths"},
      {"open", {{"defaultPath", 1}}, "invalid args `defaultPath`"},
      {"save", {{"filters", "txt"}}, "invalid args `filters` for command `plugin:dialog|save`"},
      {"save", {{"filters", {{{"name", "Text"}}}}}, "invalid args `filters`"},
      {"save", {{"filters", {{{"name", "Text"}, {"extensions", {1}}}}}}, "invalid args `filters`"},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    // Every rejection carries its message as a JSON string.
    auto text = nlohmann::json::parse(r.json);
    ASSERT_TRUE(text.is_string()) << r.json;
    EXPECT_NE(text.get<std::string>().find(c.error_part), std::string::npos)
        << text << " for " << c.args.dump();
  }
  // None of the twelve cases reached the backend: arguments are checked before any dialog is
  // requested.
  EXPECT_TRUE(backend->messages_shown().empty());
  EXPECT_TRUE(backend->file_dialogs_shown().empty());
}

TEST_F(DialogTest, NoCommandAnswersConfirm) {
  // Even where a grant lets it through, the plugin has no "confirm": the page's confirm()
  // replacement gets a rejection and never a box.
  auto r = call("confirm", {{"message", "Sure?"}});
  EXPECT_FALSE(r.ok);
  // This is the same "not found" text the command lookup gives for any unknown name.
  EXPECT_EQ(r.json, "\"Command plugin:dialog|confirm not found\"");
  EXPECT_TRUE(backend->messages_shown().empty());
}
