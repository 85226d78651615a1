/*
 * Answers the web view's requests for the page's own scheme from files embedded in the program.
 * Registration hands WebKit a callback and the configuration's address; for each request the
 * callback checks the address and method, looks the file up, decompresses it and passes the bytes
 * on to be sent. Failures take the same way out as files, so a 404 or 500 carries the same
 * security headers as a page.
 */
#include "shell/page_scheme.h"

#include <libsoup/soup.h>

#include <cstring>
#include <string>
#include <string_view>

namespace norwen::shell {
namespace {

void respond(WebKitURISchemeRequest* request, const AppConfig& config, guint status,
             const char* reason, std::string body, const char* media_type) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points into the string without a copy and deletes it with its last
  // reference.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // WebKit compares the bare type (nosniff style sheets must be exactly
  // "text/css"); the header keeps the charset.
  const std::string_view full(media_type);
  // "text/css; charset=utf-8" becomes "text/css"; without a semicolon find() gives npos and the
  // whole text is kept.
  const std::string bare(full.substr(0, full.find(';')));
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", media_type);
  soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the request and the stream hold their own for as
  // long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& config = *static_cast<const AppConfig*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Stays null for a refused request as well as for an unknown name, so both get the same 404. The
  // origin compared below ends in a slash, so a host that merely begins with "app" does not match.
  const EmbeddedFile* file = nullptr;
  // Only the one host, and only reads; the path is matched against the
  // embedded names as is, so no "..", escape or folder listing can name
  // anything else.
  if (std::strncmp(uri, kPageOrigin, std::strlen(kPageOrigin)) == 0 && path != nullptr &&
      path[0] == '/' &&
      (method == nullptr || std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)) {
    // The embedded names have no leading slash: "/index.html" is looked up as "index.html".
    file = find_file(config.page, path + 1);
  }
  if (file == nullptr) {
    respond(request, config, 404, "Not Found", "not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::optional<std::string> bytes = decompress(*file);
  if (!bytes) {
    respond(request, config, 500, "Internal Server Error", "corrupt embedded file\n",
            "text/plain; charset=utf-8");
    return;
  }
  const std::string media_type(file->media_type);
  respond(request, config, 200, "OK", std::move(*bytes), media_type.c_str());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const AppConfig& config) {
  // The callback's data pointer is not const, hence the cast; serve() turns it back into a const
  // reference and only reads it.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve,
                                         const_cast<AppConfig*>(&config), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace norwen::shell
