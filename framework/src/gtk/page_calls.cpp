// Page calls: the page scripts injected with the per-process key, the call scheme their calls
// arrive on, and the answer of each call handed back on the main thread.
#include <nlohmann/json.hpp>

#include <exception>

#include "backend.hpp"
#include "secure_random.hpp"

namespace desk::gtk {
namespace {

constexpr std::string_view kKeyPlaceholder = "__DESK_INVOKE_KEY__";
// The scheme of the page scripts' calls. The page of our origin reaches it across origins, so
// every answer names that origin as the one allowed to read it.
constexpr const char* kCallScheme = "desk-call";
constexpr std::string_view kOurOrigin = "app://localhost";

// Answers a call request: {ok, value} or {ok, error} as JSON text.
void finish_call(WebKitURISchemeRequest* request, const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", std::string(kOurOrigin)},
      {"Cache-Control", "no-store"},
  };
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  answer_scheme_request(request, 200, headers, bytes);
  g_bytes_unref(bytes);
}

// The reply text; a value is used only when it is JSON on its own, so no answer text can change
// the shape of the reply.
std::string reply_text(bool ok, const std::string& json) {
  if (!nlohmann::json::accept(json))
    return R"({"ok":false,"error":"the command answered with invalid JSON"})";
  return (ok ? std::string(R"({"ok":true,"value":)") : std::string(R"({"ok":false,"error":)")) + json + "}";
}

std::string error_text(const std::string& text) { return reply_text(false, nlohmann::json(text).dump()); }

// The request of one page call, held until the command answers. WebKit objects may only be
// touched on the main thread, so a slot dropped elsewhere hands its reference over there.
struct CallSlot {
  WebKitURISchemeRequest* request = nullptr;

  explicit CallSlot(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot() {
    if (!request) return;
    auto* r = request;
    invoke_on_main([r] {
      finish_call(r, error_text("the command ended without an answer"));
      g_object_unref(r);
    });
  }

  // Main thread; `text` is the whole reply (reply_text).
  void answer(const std::string& text) {
    finish_call(request, text);
    g_object_unref(request);
    request = nullptr;
  }
};

// The whole body of a call request; a call is a few bytes to a few megabytes of JSON.
std::string body_of(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char buffer[16384];
  while (true) {
    gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return out;
}

void on_call_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  try {
    backend->handle_call(request);
  } catch (const std::exception& e) {
    finish_call(request, error_text(e.what()));
  } catch (...) {
    finish_call(request, error_text("the command failed"));
  }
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
  webkit_web_context_register_uri_scheme(context_, kCallScheme, on_call_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kCallScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCallScheme);
}

Status GtkBackend::connect_page_calls(NativeWindow* w) {
  // Each webview gets its own content manager, with the page scripts for our own origin.
  w->content = webkit_user_content_manager_new();
  static const gchar* const allow_list[] = {"app://localhost/*", nullptr};
  for (const std::string& source : scripts_) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  return {};
}

void GtkBackend::handle_call(WebKitURISchemeRequest* request) {
  // The view tells which window called. Any page in it may send a request here, a foreign
  // frame's included, and shows our page's address; what tells our own script is the key.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  NativeWindow* w = nullptr;
  for (const auto& [label, window] : windows_)
    if (window->view == view) w = window.get();
  if (!w) {
    finish_call(request, error_text("the call came from no window of the program"));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish_call(request, error_text("invalid command message: a call is a POST request"));
    return;
  }
  nlohmann::json message = nlohmann::json::parse(body_of(request), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    finish_call(request, error_text("invalid command message: it needs a command name"));
    return;
  }
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    finish_call(request, error_text("invalid command message: the arguments must be an object"));
    return;
  }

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

  auto slot = std::make_shared<CallSlot>(request);
  Invocation call;
  call.name = message["cmd"].get<std::string>();
  call.args = std::move(args);
  call.window_label = w->label;
  call.webview_label = w->label;
  call.origin = std::move(origin);
  call.responder = std::make_shared<Responder>([slot](bool ok, std::string json) mutable {
    // The reply is checked and put together on the answering thread: checking a large answer
    // takes milliseconds (some 5 ms for a reply of 300 KB), which the main thread, that draws the
    // windows, would otherwise spend at every such answer.
    std::string text = reply_text(ok, json);
    // The slot may only be touched on the main thread; hand over this last reference.
    auto held = std::move(slot);
    invoke_on_main([held, text = std::move(text)] { held->answer(text); });
  });
  host_->dispatch(std::move(call));
}

}  // namespace desk::gtk
