// Page calls: the page scripts injected with the per-process key, the script message handler
// with replies, and the answer of each call handed back on the main thread.
#include <nlohmann/json.hpp>

#include <exception>

#include "backend.hpp"
#include "secure_random.hpp"

namespace desk::gtk {
namespace {

constexpr std::string_view kKeyPlaceholder = "__DESK_INVOKE_KEY__";
constexpr const char* kMessageHandler = "desk";

// The reply of one page call, held until the command answers. The WebKit objects may only be
// touched on the main thread, so a slot dropped elsewhere hands its references over there.
struct ReplySlot {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  ReplySlot(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (!reply) return;
    auto* r = reply;
    auto* c = context;
    invoke_on_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "the command ended without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Main thread. Answers the page with {ok, value} or {ok, error}. The value is parsed on its
  // own, so no answer text can change the shape of the reply.
  void answer(bool ok, const std::string& json) {
    JSCValue* inner = jsc_value_new_from_json(context, json.c_str());
    if (!inner || jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      if (inner) g_object_unref(inner);
      ok = false;
      inner = jsc_value_new_string(context, "the command answered with invalid JSON");
    }
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* flag = jsc_value_new_boolean(context, ok);
    jsc_value_object_set_property(value, "ok", flag);
    jsc_value_object_set_property(value, ok ? "value" : "error", inner);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(flag);
    g_object_unref(inner);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

void answer_error(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  auto slot = std::make_unique<ReplySlot>(reply, context);
  slot->answer(false, nlohmann::json(text).dump());
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->handle_message(w, value, reply);
  } catch (const std::exception& e) {
    answer_error(reply, jsc_value_get_context(value), e.what());
  } catch (...) {
    answer_error(reply, jsc_value_get_context(value), "the command failed");
  }
  return TRUE;
}

}  // namespace

std::string with_invoke_key(std::string_view script, std::string_view key) {
  std::string out;
  out.reserve(script.size());
  std::size_t at = 0;
  while (true) {
    auto next = script.find(kKeyPlaceholder, at);
    if (next == std::string_view::npos) break;
    out.append(script.substr(at, next - at));
    out.append(key);
    at = next + kKeyPlaceholder.size();
  }
  out.append(script.substr(at));
  return out;
}

void GtkBackend::install_page_calls() {
  key_ = secure_random::random_text(64, secure_random::kHexDigits);
  for (std::string_view script : host_->app_definition().page_scripts)
    scripts_.push_back(with_invoke_key(script, key_));
}

Status GtkBackend::connect_page_calls(NativeWindow* w) {
  // Each webview gets its own content manager, so a message tells which window sent it.
  w->content = webkit_user_content_manager_new();
  static const gchar* const allow_list[] = {"app://localhost/*", nullptr};
  for (const std::string& source : scripts_) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(w->content, "script-message-with-reply-received::desk", G_CALLBACK(on_message_with_reply), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                              nullptr)) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
    return make_error("cannot register the page message handler");
  }
  return {};

}

void GtkBackend::handle_message(NativeWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  gchar* raw = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer_error(reply, context, "invalid command message: it needs a command name");
    return;
  }
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    answer_error(reply, context, "invalid command message: the arguments must be an object");
    return;
  }

  // Our own page is one served by the page protocol whose script knows the key; the handler is
  // visible to every frame, so a foreign frame inside our page shows our address but no key.
  const char* page = webkit_web_view_get_uri(w->view);
  std::string url = page ? page : "";
  bool key_ok = false;
  if (auto it = message.find("key"); it != message.end() && it->is_string()) {
    const std::string& key = it->get_ref<const std::string&>();
    key_ok = secure_random::constant_time_equal(key, key_);
  }
  CallOrigin origin;
  origin.local = key_ok && url.starts_with(kPagePrefix);
  origin.url = url;

  auto slot = std::make_shared<ReplySlot>(reply, context);
  Invocation call;
  call.name = message["cmd"].get<std::string>();
  call.args = std::move(args);
  call.window_label = w->label;
  call.webview_label = w->label;
  call.origin = std::move(origin);
  call.responder = std::make_shared<Responder>([slot](bool ok, std::string json) mutable {
    // The slot may only be touched on the main thread; hand over this last reference.
    auto held = std::move(slot);
    invoke_on_main([held, ok, json = std::move(json)] { held->answer(ok, json); });
  });
  host_->dispatch(std::move(call));
}

}  // namespace desk::gtk
