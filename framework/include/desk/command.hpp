#pragma once
// A page's call of a command, as the router hands it to a plugin or to the application's handler.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/acl.hpp"
#include "desk/expected.hpp"
#include "desk/runtime.hpp"

namespace desk {

class App;
class AppCore;

// Answers one page call, once. Safe to use from any thread; later answers are ignored.
class Responder {
 public:
  // `ok`: resolve with the JSON text `json`; otherwise reject with the JSON value `json`.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Resolves the call with a JSON text, which the page receives parsed.
  void resolve(std::string json_text);
  // Rejects the call with a JSON value; a text rejection reaches the page as a plain string.
  void reject(const nlohmann::json& value);
  void reject_text(std::string text) { reject(nlohmann::json(std::move(text))); }
  bool answered() const;

 private:
  void answer(bool ok, std::string json);
  mutable std::mutex mutex_;
  Sink sink_;
  bool answered_ = false;
};

struct Invocation {
  std::string name;           // exactly as the page sent it
  nlohmann::json args;        // the page's argument object
  std::string window_label;   // the calling window
  std::string webview_label;  // the calling webview
  CallOrigin origin;
  std::vector<GrantEntry> grants;  // what the grant check allowed the call with (plugin commands)
  std::shared_ptr<Responder> responder;
  std::shared_ptr<AppCore> core;  // the application the call belongs to

  // The application handle; valid for as long as the call is kept.
  App app() const;
};

// The application's command handler: true when it took the call (and will answer it), false
// when it does not know the name; the router then rejects the call with "Command NAME not found".
using CommandHandler = std::function<bool(Invocation& call)>;

// The missing-state rejection of a command parameter filled from managed state.
std::string missing_state_error(std::string_view field, std::string_view command);

// Runs `task` detached on the application's runtime and answers `call` with its result:
// a JSON text resolves, an error rejects with the error's text.
void respond_async(Runtime& runtime, Invocation call,
                   std::function<Expected<std::string>(Invocation& call)> task);

}  // namespace desk
