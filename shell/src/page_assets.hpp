#pragma once

// How the web view's asset scheme answers: request path to asset key, MIME type by extension,
// and the content-security policy with the page's hash sources merged in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/shell/context.hpp"

namespace vornix_shell::assets {

// "/index.html" for the path of vornix://localhost/index.html; "/" and "" give "/index.html";
// percent escapes are decoded. None for a path that cannot name an asset (a NUL byte, a bad
// escape, a ".." segment).
std::optional<std::string> key_for_path(std::string_view path);

std::string mime_type_for(std::string_view key);

bool is_html(std::string_view key);

// The policy with the hash sources added: script hashes to script-src, style hashes to
// style-src. A directive that the policy lacks is made from default-src's sources (which it
// would otherwise fall back to) plus the hashes.
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

}  // namespace vornix_shell::assets
