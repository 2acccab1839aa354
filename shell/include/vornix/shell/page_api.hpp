#pragma once

// The names that the page and the shell share, and the two page scripts that install the page
// bridge. The application lists the scripts as its global page scripts (context.hpp), in the
// order page_api_script(), opener_page_api_script().
//
// The page bridge, `window.__SHELL__`:
//   core.invoke(command, args)        -> Promise resolved with the reply's JSON value, rejected
//                                        with the error text
//   event.listen(event, handler)      -> Promise<unlisten function>; handler({event, id, payload})
//   event.emit(event, payload)        -> Promise
//   event.emitTo(target, event, payload) -> Promise
//   opener.openUrl(url), opener.openPath(path), opener.revealItemInDir(path) (never granted)

#include <string_view>

namespace vornix_shell {

inline constexpr std::string_view kBridgeGlobal = "__SHELL__";
inline constexpr std::string_view kAssetScheme = "vornix";
inline constexpr std::string_view kAssetOrigin = "vornix://localhost";
// The HTTP origin under which the bridge answers; named in the policy's connect-src.
inline constexpr std::string_view kBridgeOrigin = "http://bridge.localhost";

inline constexpr std::string_view kCommandEmit = "event|emit";
inline constexpr std::string_view kCommandEmitTo = "event|emit_to";
inline constexpr std::string_view kCommandListen = "event|listen";
inline constexpr std::string_view kCommandUnlisten = "event|unlisten";
inline constexpr std::string_view kCommandOpenUrl = "opener|open_url";
inline constexpr std::string_view kCommandOpenPath = "opener|open_path";
inline constexpr std::string_view kCommandRevealItemInDir = "opener|reveal_item_in_dir";

// The shell's page API: installs window.__SHELL__ with core and event.
std::string_view page_api_script();
// The URL opener's page API: adds window.__SHELL__.opener when the bridge exists.
std::string_view opener_page_api_script();

}  // namespace vornix_shell
