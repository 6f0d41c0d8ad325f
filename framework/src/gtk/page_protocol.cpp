// The page protocol on the GTK backend: the custom scheme "app", answered from the program's
// asset provider on a runtime worker and handed back to WebKit on the main thread.
#include <exception>

#include "backend.hpp"
#include "desk/page_protocol.hpp"

namespace desk::gtk {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<GtkBackend*>(data)->serve_scheme_request(request);
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } catch (...) {
  }
}

}  // namespace

void answer_scheme_request(WebKitURISchemeRequest* request, guint status,
                           const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // Setting the headers replaces all of them, the content type included.
  SoupMessageHeaders* set = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(set, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, set);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkBackend::install_page_protocol() {
  webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure and CORS-enabled, but not "local": a local scheme hides response headers from fetch.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
}

void GtkBackend::serve_scheme_request(WebKitURISchemeRequest* request) {
  const AssetProvider* assets = host_ ? host_->app_definition().assets.get() : nullptr;
  if (!assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the program has no pages");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  g_object_ref(request);
  // Decoding the stored file is the runtime's work; the answer is given on the main thread.
  auto keep = host_->hold();
  host_->app_runtime().spawn([keep = std::move(keep), assets, uri = std::move(uri), request]() mutable {
    auto result = std::make_shared<PageResponse>();
    std::string failure;
    try {
      *result = serve_page_request(*assets, uri);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the page could not be served";
    }
    post_to_main([keep = std::move(keep), result, failure = std::move(failure), request]() mutable {
      if (!failure.empty()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, failure.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
        return;
      }
      auto* body = new std::vector<std::uint8_t>(std::move(result->body));
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
          body);
      answer_scheme_request(request, static_cast<guint>(result->status), result->headers, bytes);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  });
}

}  // namespace desk::gtk
