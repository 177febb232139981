#pragma once

#include <string_view>

namespace varnel::platform {

// The script message channel of the command bridge.
inline constexpr std::string_view kBridgeChannel = "varnel";

// The attribute that marks an element as the window's title bar.
inline constexpr std::string_view kDragRegionAttribute = "data-varnel-drag-region";

// Injected first into the main frame of every document: defines the frozen
// global `__VARNEL_SHELL__` with `invoke(command, args)` and `currentWindow()`,
// and the drag-region handling.
extern const std::string_view kPageApiScript;

}  // namespace varnel::platform
