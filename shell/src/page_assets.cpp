/*
 * Turns a request path into an asset key, maps a key's file extension to a MIME type, and rewrites
 * a content-security policy so that given script and style hash sources are allowed. The policy is
 * parsed into directives of a name plus sources, edited, and written back out as text; the digit,
 * trimming and parsing helpers stay file-local.
 */
#include "page_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vornix_shell::assets {

namespace {

// Accepts either case and gives -1 for anything else, so the caller can reject a bad percent
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips spaces and tabs only; an all-blank input gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Parts are split at ';' and each part at blanks; the first token is the name and the rest are its
// sources in order. Empty parts, such as after a trailing ';', are skipped. Names keep their case,
// so later lookups match exactly.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view part = trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    Directive directive;
    while (!part.empty()) {
      const auto space = part.find_first_of(" \t");
      const std::string_view token = part.substr(0, space);
      if (directive.name.empty()) {
        directive.name = token;
      } else {
        directive.sources.emplace_back(token);
      }
      // Trimming after the separator skips a whole run of blanks, so no empty token is taken.
      part = space == std::string_view::npos ? std::string_view{} : trim(part.substr(space));
    }
    directives.push_back(std::move(directive));
  }
  return directives;
}

}  // namespace

std::optional<std::string> key_for_path(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // An escape needs two characters after '%': for the three-character path "%41", i + 2 is 2,
      // below the size, so the byte 0x41 is taken; "%4" is refused.
      if (i + 2 >= path.size()) return std::nullopt;
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Checked after decoding, so "%00" is refused as well as a literal NUL.
    if (c == '\0') return std::nullopt;
    key.push_back(c);
  }
  // Both "" and "x.css" gain a leading slash; only the bare root then becomes the default page.
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  // A ".." segment would name nothing in the table; refuse it rather than normalise it.
  std::string_view rest(key);
  // Each pass drops the leading slash and tests the segment up to the next one. Decoding came
  // first, so "/a/%2e%2e/b" is refused at its second segment.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash);
  }
  return key;
}

std::string mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/file" has no extension. The match
  // ignores case, so "/App.JS" gives text/javascript; anything unlisted gives
  // application/octet-stream.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return mime_type_for(key) == "text/html"; }

std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  std::vector<Directive> directives = parse_policy(policy);
  const auto find = [&](std::string_view name) {
    return std::find_if(directives.begin(), directives.end(),
                        [&](const Directive& d) { return d.name == name; });
  };
  // Hash sources are gathered per kind with duplicates removed in first-seen order; a kind with
  // none leaves the directives untouched.
  for (const auto kind : {CspHashKind::kScript, CspHashKind::kStyle}) {
    std::vector<std::string> sources;
    for (const CspHash& hash : hashes) {
      if (hash.kind == kind && std::find(sources.begin(), sources.end(), hash.source) == sources.end()) {
        sources.push_back(hash.source);
      }
    }
    if (sources.empty()) continue;
    const std::string name = kind == CspHashKind::kScript ? "script-src" : "style-src";
    auto directive = find(name);
    // A new directive is appended after the existing ones and copies default-src so it permits no
    // less than before: "default-src 'self'" plus one script hash becomes "default-src 'self';
    // script-src 'self' <hash>".
    if (directive == directives.end()) {
      Directive made{name, {}};
      if (auto fallback = find("default-src"); fallback != directives.end()) {
        made.sources = fallback->sources;
      }
      directives.push_back(std::move(made));
      directive = std::prev(directives.end());
    }
    // 'unsafe-inline' is ignored by browsers once a hash is present; adding hashes to a
    // directive that allows inline code would take that permission away.
    if (std::find(directive->sources.begin(), directive->sources.end(), "'unsafe-inline'") !=
        directive->sources.end()) {
      // Even when this skips the hashes, a directive created just above stays in the output as a
      // copy of default-src.
      continue;
    }
    for (auto& source : sources) {
      if (std::find(directive->sources.begin(), directive->sources.end(), source) ==
          directive->sources.end()) {
        directive->sources.push_back(std::move(source));
      }
    }
  }
  // The text is always rebuilt, so runs of blanks collapse to single spaces and empty parts vanish
  // even when no hash is added.
  std::string text;
  for (const Directive& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

}  // namespace vornix_shell::assets
