// The asset scheme: the page files of the asset provider served under vornix://localhost/ with
// their type and the content-security policy, and the navigation policy that keeps every view
// on that scheme.

#include <libsoup/soup.h>

#include <algorithm>

#include "gtk_backend.hpp"
#include "page_assets.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell::gtk {

namespace {

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, guint status,
                 const char* reason, const std::string& content_type, SoupMessageHeaders* headers) {
  // The local reference is dropped after the request is finished with the response.
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// An error answer carries the policy too: whatever the view makes of it (a page of its own, with
// the init scripts running in it) stays under the same rules as the assets.
void fail(WebKitURISchemeRequest* request, guint status, const char* reason,
          const std::string& policy) {
  // The body is the reason text plus a newline, copied with `g_strdup` so the stream owns the
  // buffer and frees it with `g_free`.
  const std::string body = std::string(reason) + "\n";
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free));
  SoupMessageHeaders* headers = nullptr;
  // Without a policy, no header block is sent and only the content type set in `finish_with`
  // applies.
  if (!policy.empty()) {
    headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  finish_with(request, stream.get(), static_cast<gint64>(body.size()), status, reason, "text/plain",
              headers);
}

// The asset key of a URI of the scheme: its path, without query and fragment.
std::optional<std::string> key_of_uri(std::string_view uri) {
  if (!is_asset_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(std::string_view(kAssetOrigin).size());
  // Query and fragment are cut off: "<origin>/index.html?x=1#top" yields the path "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  return assets::key_for_path(path);
}

}  // namespace

// The origin must be followed by '/', so the bare origin, or the origin followed by other
// characters, is not an asset URI.
bool is_asset_uri(std::string_view uri) { return uri.starts_with(std::string(kAssetOrigin) + "/"); }

bool GtkBackend::serves_asset_page(std::string_view uri) {
  const std::shared_ptr<const AssetProvider>& provider = core_->context().assets;
  const auto key = key_of_uri(uri);
  // True only for an HTML key that the provider actually holds.
  return provider && key && assets::is_html(*key) && provider->get(*key).has_value();
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links never open a window of their own from the popover.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view text = uri != nullptr ? uri : "";
    // Navigation is allowed only to the asset scheme or to about:blank; anything else, including a
    // null URI treated as empty, is ignored.
    if (is_asset_uri(text) || text == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions return FALSE and are left to WebKit's default handling.
  return FALSE;
}

void GtkBackend::register_asset_scheme() {
  WebKitWebContext* context = resources_->web_context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kAssetScheme);
  // The scheme is registered as secure and CORS-enabled before its handler is installed. The
  // handler receives `this` with no destroy notify, so the backend must outlive the context's use
  // of the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve_asset(request);
      },
      this, nullptr);
}

void GtkBackend::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view text = uri != nullptr ? uri : "";
  const std::shared_ptr<const AssetProvider>& provider = core_->context().assets;
  const std::string& csp = core_->context().csp;
  // Every 404 carries the policy: a non-asset URI, no provider, an unknown key, or missing bytes.
  if (!is_asset_uri(text) || !provider) {
    fail(request, 404, "Not Found", csp);
    return;
  }
  // The request's path is used here, which already excludes the query.
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto key = assets::key_for_path(path != nullptr ? path : "");
  std::optional<std::vector<std::uint8_t>> bytes;
  if (key) bytes = provider->get(*key);
  if (!bytes) {
    fail(request, 404, "Not Found", csp);
    return;
  }
  const std::size_t size = bytes->size();
  // At least one byte is allocated, because `g_malloc(0)` returns NULL and an empty asset still
  // needs a buffer.
  auto* data = static_cast<std::uint8_t*>(g_malloc(size == 0 ? 1 : size));
  std::copy(bytes->begin(), bytes->end(), data);
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free));
  const std::string mime = assets::mime_type_for(*key);
  // Text types get a charset: "text/html" becomes "text/html; charset=utf-8", while "image/png"
  // stays as it is.
  const bool text_type = mime.starts_with("text/") || mime == "application/json" ||
                         mime == "image/svg+xml";
  const std::string content_type = text_type ? mime + "; charset=utf-8" : mime;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  const Context& context = core_->context();
  if (!context.csp.empty()) {
    // HTML pages get the policy extended with the provider's hashes for that key; other assets get
    // the plain policy.
    const std::string policy = assets::is_html(*key)
                                   ? assets::policy_with_hashes(context.csp, provider->csp_hashes(*key))
                                   : context.csp;
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  // The response takes the headers.
  finish_with(request, stream.get(), static_cast<gint64>(size), 200, "OK", content_type, headers);
}

}  // namespace vornix_shell::gtk
