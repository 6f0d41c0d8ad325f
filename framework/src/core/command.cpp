#include "desk/command.hpp"

namespace desk {

Responder::~Responder() {
  // A call that nobody answered must still settle on the page.
  if (!answered_ && sink_) sink_(false, nlohmann::json("the command ended without an answer").dump());
}

void Responder::resolve(std::string json_text) { answer(true, std::move(json_text)); }

void Responder::reject(const nlohmann::json& value) {
  // A page may send a name that is not valid UTF-8; its refusal must still reach the page.
  answer(false, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Responder::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void Responder::answer(bool ok, std::string json) {
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    sink = std::move(sink_);
  }
  if (sink) sink(ok, std::move(json));
}

std::string missing_state_error(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. Register the state with `manage()` before the command is used.";
}

void respond_async(Runtime& runtime, Invocation call,
                   std::function<Expected<std::string>(Invocation& call)> task) {
  runtime.spawn([call = std::move(call), task = std::move(task)]() mutable {
    auto responder = call.responder;
    try {
      auto result = task(call);
      if (result)
        responder->resolve(std::move(result.value()));
      else
        responder->reject_text(result.error().message);
    } catch (const std::exception& e) {
      responder->reject_text(e.what());
    }
  });
}

}  // namespace desk
