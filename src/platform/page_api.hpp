#pragma once

#include <string>
#include <string_view>

namespace varnel::platform {

// The script message channel of the command bridge.
inline constexpr std::string_view kBridgeChannel = "varnel";

// The attribute that marks an element as the window's title bar.
inline constexpr std::string_view kDragRegionAttribute = "data-varnel-drag-region";

// Injected first into the main frame of every document: defines the frozen
// global `__VARNEL_SHELL__` with `invoke(command, args)` and `currentWindow()`,
// and the drag-region handling. Its calls carry `bridge_key`, the key of the
// view it is injected into (hexadecimal digits only).
std::string page_api_script(std::string_view bridge_key);

}  // namespace varnel::platform
