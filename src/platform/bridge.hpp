#pragma once

// The command bridge between the page API and the program: the key only the
// page API knows, the caller check against the committed document, the
// permission and screen checks, the handler's responder, and the window's own
// operations. Every call passes the checks before any handler runs.

#include <string>

#include "platform/webview_native.hpp"
#include "util/result.hpp"

namespace varnel::platform {

// 128 random bits in hexadecimal, from the kernel's generator: the key the
// page API of a view's main frame sends with each call.
std::string make_bridge_key();

// Answers the page API's calls on the view's user content manager.
Result<void> connect_bridge(WebView::Native& n);

}  // namespace varnel::platform
