// The dialog plugin: the page's message boxes and its folder and save pickers, shown by the
// backend and answered when the user closes them. Nothing here waits: the call is answered
// from the backend's callback, so the page and the UI thread go on while a box is open.
#include "desk/dialog.hpp"

#include "desk/app.hpp"

namespace desk {

namespace {

// Builds every rejection text here; for example bad_arg("kind", "message", "a string") gives
// "invalid args `kind` for command `plugin:dialog|message`: expected a string".
std::string bad_arg(std::string_view field, std::string_view command, std::string_view expected) {
  return "invalid args `" + std::string(field) + "` for command `plugin:dialog|" + std::string(command) +
         "`: expected " + std::string(expected);
}

// An optional text argument: absent and null give nothing; anything else but a text is an error.
Expected<std::optional<std::string>> optional_text(const nlohmann::json& args, const char* field,
                                                   std::string_view command) {
  // An absent or null field yields an empty optional inside a successful result, so callers keep
  // "not given" apart from "given with the wrong type", which is the only error.
  if (!args.contains(field) || args.at(field).is_null()) return std::optional<std::string>();
  if (!args.at(field).is_string()) return make_error(bad_arg(field, command, "a string"));
  return std::optional<std::string>(args.at(field).get<std::string>());
}

Expected<bool> optional_flag(const nlohmann::json& args, const char* field, std::string_view command) {
  // An absent or null flag reads as false, so an open call without "directory" shows a file
  // picker.
  if (!args.contains(field) || args.at(field).is_null()) return false;
  if (!args.at(field).is_boolean()) return make_error(bad_arg(field, command, "a boolean"));
  return args.at(field).get<bool>();
}

Expected<std::vector<FileDialogFilter>> filters_arg(const nlohmann::json& args, std::string_view command) {
  std::vector<FileDialogFilter> filters;
  // No "filters" key, or a null one, gives an empty list rather than an error.
  if (!args.contains("filters") || args.at("filters").is_null()) return filters;
  const auto& list = args.at("filters");
  constexpr std::string_view expected = "a list of {name, extensions: [string]}";
  if (!list.is_array()) return make_error(bad_arg("filters", command, expected));
  // One malformed item rejects the whole list, so the backend never gets part of the filters; an
  // empty "extensions" array is accepted as it stands.
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("extensions") || !item["extensions"].is_array())
      return make_error(bad_arg("filters", command, expected));
    FileDialogFilter filter;
    filter.name = item["name"].get<std::string>();
    for (const auto& ext : item["extensions"]) {
      if (!ext.is_string()) return make_error(bad_arg("filters", command, expected));
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Expected<MessageDialogSpec> message_spec(const Invocation& call) {
  const nlohmann::json& args = call.args;
  MessageDialogSpec spec;
  spec.parent_label = call.window_label;
  // Only "message" is required; title, kind and buttons keep the spec's own defaults when absent
  // or null.
  if (!args.contains("message") || !args["message"].is_string())
    return make_error(bad_arg("message", "message", "a string"));
  spec.message = args["message"].get<std::string>();
  auto title = optional_text(args, "title", "message");
  if (!title) return title.error();
  spec.title = *title;
  auto kind = optional_text(args, "kind", "message");
  if (!kind) return kind.error();
  // The outer check asks whether a kind was given at all, the inner dereference reads its text.
  if (*kind) {
    if (**kind != "info" && **kind != "warning" && **kind != "error")
      return make_error(bad_arg("kind", "message", "\"info\", \"warning\" or \"error\""));
    spec.kind = **kind;
  }
  auto buttons = optional_text(args, "buttons", "message");
  if (!buttons) return buttons.error();
  if (*buttons) {
    if (**buttons != "Ok" && **buttons != "OkCancel")
      return make_error(bad_arg("buttons", "message", "\"Ok\" or \"OkCancel\""));
    // "Ok" sets ok_cancel to false and "OkCancel" to true; anything else has already been rejected
    // above.
    spec.ok_cancel = **buttons == "OkCancel";
  }
  return spec;
}

// Error texts name the command as "save" or "open", so a wrong flag is reported against the call
// the page actually made.
Expected<FileDialogSpec> file_spec(const Invocation& call, bool save) {
  const nlohmann::json& args = call.args;
  const std::string_view command = save ? "save" : "open";
  FileDialogSpec spec;
  spec.save = save;
  spec.parent_label = call.window_label;
  // The "directory" and "multiple" flags are read only for open; a save call ignores them even
  // when they are malformed.
  if (!save) {
    auto directory = optional_flag(args, "directory", command);
    if (!directory) return directory.error();
    spec.directory = *directory;
    auto multiple = optional_flag(args, "multiple", command);
    if (!multiple) return multiple.error();
    // The backend's pickers hand back one path; a page asking for several would silently get one.
    if (*multiple) return make_error("choosing several paths at once is not supported");
  }
  auto title = optional_text(args, "title", command);
  if (!title) return title.error();
  spec.title = *title;
  auto default_path = optional_text(args, "defaultPath", command);
  if (!default_path) return default_path.error();
  spec.default_path = *default_path;
  auto filters = filters_arg(args, command);
  if (!filters) return filters.error();
  spec.filters = std::move(*filters);
  return spec;
}

}  // namespace

bool DialogPlugin::handle(const std::string& command, Invocation& call) {
  // Returning false leaves commands this plugin does not own to others; every path below returns
  // true once the call is answered or handed to the backend.
  if (command != "message" && command != "open" && command != "save") return false;
  // The responder is copied out so the backend callbacks below can answer after handle has
  // returned.
  auto responder = call.responder;
  // Non-object args are rejected before any spec is built, so the spec builders can call contains
  // and at without checking the type.
  if (!call.args.is_object()) {
    responder->reject_text("invalid args for command `plugin:dialog|" + command + "`: expected an object");
    return true;
  }
  Backend& backend = call.app().backend();
  if (command == "message") {
    auto spec = message_spec(call);
    if (!spec) {
      responder->reject_text(spec.error().message);
      return true;
    }
    backend.message_dialog(std::move(*spec),
                           [responder](bool ok) { responder->resolve(ok ? "true" : "false"); });
    return true;
  }
  auto spec = file_spec(call, command == "save");
  if (!spec) {
    responder->reject_text(spec.error().message);
    return true;
  }
  backend.file_dialog(std::move(*spec), [responder](std::optional<std::string> path) {
    // The chosen path is JSON-encoded, so /home/a.txt resolves as "\"/home/a.txt\"" with any quote
    // or backslash escaped; a closed picker resolves as null.
    responder->resolve(path ? nlohmann::json(*path).dump() : "null");
  });
  return true;
}

}  // namespace desk
