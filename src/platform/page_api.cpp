/*
 * Builds the script that is injected into every page by writing the view's bridge key into a fixed
 * JavaScript text. The script defines a frozen global whose invoke posts each call, with the key,
 * over the message channel. It unwraps replies tagged "r" (JSON) or "e" (a rejection message). It
 * also turns a single primary press in a drag region into a window drag, and a double click there
 * into a maximize toggle. The second press of a double click is skipped by the detail check, so it
 * starts no drag.
 */
#include "platform/page_api.hpp"

#include <string>

namespace varnel::platform {

namespace {

// The placeholder appears exactly once in the script, as the quoted value of the key constant;
// page_api_script replaces it.
constexpr std::string_view kKeyPlaceholder = "__VARNEL_BRIDGE_KEY__";

// Replies arrive as one string: "r" and the reply's JSON text, or "e" and
// the rejection message, so the page's promise rejects with the plain string.
// Every call carries the view's bridge key, which only this script knows:
// frames, which do not get the script, cannot call in their page's name.
constexpr std::string_view kPageApiScript = R"js((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.varnel;
  if (!channel || window.__VARNEL_SHELL__) {
    return;
  }
  const post = channel.postMessage.bind(channel);
  const key = '__VARNEL_BRIDGE_KEY__';
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(command, args) {
    let payload;
    try {
      payload = {
        cmd: String(command),
        args: args === undefined ? {} : parse(stringify(args)),
        key: key,
      };
    } catch (error) {
      return Promise.reject(String(error && error.message || error));
    }
    return post(payload).then(
      (reply) => {
        if (typeof reply !== 'string' || reply.length === 0) {
          throw 'the shell gave no answer';
        }
        if (reply[0] === 'r') {
          return parse(reply.slice(1));
        }
        throw reply.slice(1);
      },
      (error) => {
        throw String(error && error.message || error);
      });
  }

  const current = Object.freeze({
    minimize: () => invoke('plugin:window|minimize'),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
    close: () => invoke('plugin:window|close'),
    startDragging: () => invoke('plugin:window|start_dragging'),
    internalToggleMaximize: () => invoke('plugin:window|internal_toggle_maximize'),
  });

  Object.defineProperty(window, '__VARNEL_SHELL__', {
    value: Object.freeze({ invoke: invoke, currentWindow: () => current }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // A press in a drag region, not on one of its controls.
  function inDragRegion(event) {
    const target = event.target;
    if (!(target instanceof Element)) {
      return false;
    }
    const region = target.closest('[data-varnel-drag-region]');
    if (!region) {
      return false;
    }
    const control = target.closest('button, a, input, select, textarea, [contenteditable]');
    return !control || !region.contains(control);
  }

  document.addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.detail < 2 && inDragRegion(event)) {
      invoke('plugin:window|start_dragging').catch(() => {});
    }
  }, true);
  document.addEventListener('dblclick', (event) => {
    if (event.button === 0 && inDragRegion(event)) {
      invoke('plugin:window|internal_toggle_maximize').catch(() => {});
    }
  }, true);
})();
)js";

}  // namespace

std::string page_api_script(std::string_view bridge_key) {
  // Each call starts from a fresh copy, so every view gets a script that carries its own key.
  std::string script(kPageApiScript);
  // The placeholder is 21 characters, and the key may be any length. The key lands inside a
  // single-quoted JavaScript string, which the header's hexadecimal-only keys keep intact.
  script.replace(script.find(kKeyPlaceholder), kKeyPlaceholder.size(), bridge_key);
  return script;
}

}  // namespace varnel::platform
