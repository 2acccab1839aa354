/*
 * Supplies two JavaScript sources as static string views: one installs the page-side bridge object
 * window.__SHELL__ with invoke, listen and emit, and one adds an opener namespace to that object.
 * The opener script calls the bridge's invoke, so it must run after the bridge script, and without
 * the bridge it returns at once. Each script checks for an earlier install and does nothing on a
 * second run.
 */
#include "vornix/shell/page_api.hpp"

namespace vornix_shell {

// The bridge posts each call as one JSON text {id, cmd, args} to the WebKit message handler
// "__vornix_shell"; the native side answers through `__reply` and hands events to `__dispatch`.
// The window's label is never taken from the page: the native side knows which view spoke.
std::string_view page_api_script() {
  // Call ids count up from 1 and key the pending map until __reply settles them; a reply for an
  // unknown or already settled id is dropped. Args that JSON.stringify cannot encode reject before
  // anything is registered or posted. Each listener gets its own id from event|listen, so
  // __dispatch hands the event to the listed ids in turn and rethrows a handler's error in a
  // timer, which lets the remaining handlers still run. An unlisten function asks the native side
  // only once; later calls resolve at once.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.__vornix_shell;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject('the shell bridge is not available'); return; }
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      channel.postMessage(text);
    });
  }
  function reply(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  function dispatch(ids, event) {
    ids.forEach(function (id) {
      var handler = listeners.get(id);
      if (!handler) return;
      try {
        handler({ event: event.event, id: id, payload: event.payload });
      } catch (error) {
        setTimeout(function () { throw error; }, 0);
      }
    });
  }
  function listen(event, handler) {
    return invoke('event|listen', { event: event }).then(function (id) {
      listeners.set(id, handler);
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('event|unlisten', { event: event, eventId: id });
      };
    });
  }
  var shell = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      emit: function (event, payload) {
        return invoke('event|emit', { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke('event|emit_to', {
          target: target, event: event, payload: payload === undefined ? null : payload
        });
      }
    })
  };
  Object.defineProperty(shell, '__reply', { value: reply });
  Object.defineProperty(shell, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: true });
})();
)JS";
  return kScript;
}

std::string_view opener_page_api_script() {
  // An omitted openWith is sent as null, and a single path for revealItemInDir is wrapped in a
  // one-element array.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  var invoke = shell.core.invoke;
  Object.defineProperty(shell, 'opener', {
    enumerable: true,
    value: Object.freeze({
      openUrl: function (url, openWith) {
        return invoke('opener|open_url', { url: url, with: openWith === undefined ? null : openWith });
      },
      openPath: function (path, openWith) {
        return invoke('opener|open_path', { path: path, with: openWith === undefined ? null : openWith });
      },
      revealItemInDir: function (path) {
        return invoke('opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
      }
    })
  });
})();
)JS";
  return kScript;
}

}  // namespace vornix_shell
