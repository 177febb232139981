#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/private_dir.hpp"
#include "platform/proxy.hpp"
#include "platform/store.hpp"
#include "platform/webview_native.hpp"

namespace varnel::platform {

namespace {

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Serves the app's assets to the local web view only; no header of ours
// comes with them.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* core = static_cast<const AppCore*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const auto* label =
      view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kViewLabelKey)) : nullptr;
  if (label == nullptr || core->context.local_webview.empty() ||
      core->context.local_webview != label) {
    fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "the app pages are not served here");
    return;
  }
  GUriPtr uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (!uri || host == nullptr || host != kAppHost || g_uri_get_port(uri.get()) != -1) {
    fail_request(request, G_IO_ERROR_NOT_FOUND, "no such app page");
    return;
  }
  std::optional<SchemeAsset> asset;
  if (core->context.assets) {
    asset = core->context.assets(g_uri_get_path(uri.get()));
  }
  if (!asset) {
    fail_request(request, G_IO_ERROR_NOT_FOUND, "no such app page");
    return;
  }
  const gint64 length = static_cast<gint64>(asset->bytes.size());
  auto* held = new std::string(std::move(asset->bytes));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      held));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // The type alone, also as a header, so pages see it as they would over HTTP.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  dispatch_download(download);
}

// The user's cache directory joined with the identifier: what the engine
// keeps there can be thrown away, so it stays out of the data that users
// back up.
std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  std::optional<std::filesystem::path> cache = user_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) {
    return std::nullopt;
  }
  return *cache / identifier;
}

// Whether `dir` is there.
bool keep_private(const std::filesystem::path& dir) {
  Result<PrivateDir> made = make_private_dir(dir);
  if (!made) {
    std::cerr << "cannot make " + dir.string() + " private: " + made.error() + "\n";
    return false;
  }
  if (made->foreign) {
    std::cerr << dir.string() +
                     " belongs to another account: that account can remove or replace what is "
                     "kept there\n";
  } else if (!made->not_narrowed.empty()) {
    std::cerr << "cannot make " + dir.string() + " private: " + made->not_narrowed + "\n";
  }
  return true;
}

}  // namespace

Result<void> make_web_context(AppCore& core) {
  GPtr<WebKitWebContext> context;
  if (auto data = app_data_dir(core.context.identifier)) {
    // Cookies and local storage persist with the rest of the app's data.
    const std::filesystem::path base = *data / "webkit";
    // Without a cache directory of ours the engine picks its own.
    const std::optional<std::filesystem::path> cache = app_cache_dir(core.context.identifier);
    // The session cookies are in there: no other account may read them, as
    // browsers keep their profiles. The engine's own directories in them
    // are made first and private too, so that the cookies stay this
    // account's even in a directory of another one.
    if (keep_private(*data)) {
      keep_private(base);
    }
    if (cache && keep_private(*cache)) {
      // Where the engine keeps its network cache and cache storage.
      for (const char* part : {"WebKitCache", "CacheStorage"}) {
        keep_private(*cache / part);
      }
    }
    auto manager =
        cache
            ? adopt(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                    "base-cache-directory", cache->c_str(),
                                                    nullptr))
            : adopt(webkit_website_data_manager_new("base-data-directory", base.c_str(), nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()),
        (base / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    context = adopt(webkit_web_context_new_ephemeral());
  }
  if (!context) {
    return fail("cannot create the web context");
  }
  // Pages go through the proxies the program's own requests use.
  use_environment_proxies(context.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  const std::string scheme(kAppScheme);
  // Secure, so storage and module scripts behave as on https.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_app_scheme, &core,
                                         nullptr);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
  core.web_context = std::move(context);
  return {};
}

}  // namespace varnel::platform
