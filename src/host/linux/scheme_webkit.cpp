// Serving the embedded files: each request of the application's scheme is answered from the
// store, with the status, content type and headers that the store's serving gives.
#include "host/linux/scheme_webkit.h"

#include <libsoup/soup.h>

#include <string>
#include <vector>

#include "host/guarded.h"
#include "host/linux/gobject.h"
#include "host/linux/origin.h"

namespace host::linux_backend {
namespace {

using Body = std::vector<uint8_t>;
using Assets = std::shared_ptr<const EmbeddedStore>;

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const Assets& assets = boxed<Assets>(data);
  ServedResponse served;
  if (assets) {
    served = serve_embedded(*assets, webkit_uri_scheme_request_get_uri(request), kOrigin);
  } else {
    served.status = 500;
    served.content_type = "text/plain";
    const std::string_view text = "no embedded files";
    served.body.assign(text.begin(), text.end());
  }

  // The body moves into the response as it is: no second plain copy of a file is made.
  gpointer held = box(std::move(served.body));
  const Body& body = boxed<Body>(held);
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(body.data(), body.size(), free_boxed<Body>, held);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  for (const auto& [name, value] : served.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  if (guarded("serving a page file", [&] { answer_scheme_request(request, data); })) return;
  // The request is still open (nothing that can throw comes after finishing it): fail it.
  g_autoptr(GError) error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
  webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const EmbeddedStore> assets) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_scheme_request, box(std::move(assets)), free_boxed<Assets>);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace host::linux_backend
