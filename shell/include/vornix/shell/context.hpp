#pragma once

// What the application tells the shell about itself: identity, page assets, content-security
// policy, the grant of page commands, the page scripts and the window icon. The application
// fills a `Context` once before the event loop starts and hands it to `Builder::build`; the
// shell owns it from then on and only reads it (from any thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/shell/types.hpp"

namespace vornix_shell {

enum class CspHashKind { kScript, kStyle };

// A content-security hash source in the policy's form, quotes included:
// "'sha256-<44 characters of Base64>'".
struct CspHash {
  CspHashKind kind = CspHashKind::kScript;
  std::string source;
  bool operator==(const CspHash&) const = default;
};

struct StoredAsset {
  std::string key;                      // "/index.html"
  std::span<const std::uint8_t> bytes;  // as stored (compressed)
};

// The page files the web view may load, served under vornix://localhost/<key without "/">.
// Called from the main thread (page requests) and possibly from other threads; implementations
// must be safe to call concurrently.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once by the shell before the first look-up.
  virtual void prepare() const = 0;
  // The decompressed bytes stored under `key` (with its leading "/", case-sensitive), or none.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every entry as stored, in the table's order.
  virtual std::vector<StoredAsset> list() const = 0;
  // Hash sources that the policy of the HTML page `key` must admit: the page's own first, then
  // those for every page.
  virtual std::vector<CspHash> csp_hashes(std::string_view key) const = 0;
};

// One admitted shell command: the full bridge name ("event|listen") and a window-label glob
// pattern ("main" matches the label main alone; '*' and '?' are wildcards). Admitted only for
// pages served from the asset provider.
struct GrantRule {
  std::string command;
  std::string window_pattern;
  bool operator==(const GrantRule&) const = default;
};

struct Context {
  std::string product_name;  // "Vornix": also the GLib application name
  std::string identifier;    // reverse DNS; names the configuration folder
  std::string version;       // "1.0.0"
  // The content-security policy sent with every page; the shell adds the page's hash sources
  // (and those of the scripts it injects itself) to its script-src / style-src.
  std::string csp;
  std::shared_ptr<const AssetProvider> assets;
  std::vector<GrantRule> grant;
  // Window-label glob patterns of the windows whose pages may call the application's own
  // commands (those without '|'), and only pages served from the asset provider may; every
  // other call gets the grant's refusal. Empty: no window may.
  std::vector<std::string> command_windows;
  // Scripts run in every page, in this order, before the page's own scripts (for example
  // `page_api_script()` and `opener_page_api_script()`, see page_api.hpp).
  std::vector<std::string> global_scripts;
  Image window_icon;  // 32 x 32 RGBA; empty for none
};

}  // namespace vornix_shell
