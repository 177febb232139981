#pragma once

// What the web view's own files share: the keys under which a view's engine
// object carries its parts and label, and the download hand-off from the web
// context to the view that started the download.

#include <webkit2/webkit2.h>

namespace varnel::platform {

// The view's native parts (a WebView::Native*).
inline constexpr const char* kViewKey = "varnel-webview";
// The view's label as a C string; the app scheme serves only the local view.
inline constexpr const char* kViewLabelKey = "varnel-label";

// Hands a download the web context saw to the hook of the view it came from.
void dispatch_download(WebKitDownload* download);

}  // namespace varnel::platform
