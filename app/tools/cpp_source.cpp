/*
 * Turns raw bytes into text for generated C++ source. as_text views a byte buffer as characters
 * without copying, cpp_literal quotes a short text, byte_array writes a uint8_t array definition,
 * and read_file loads a whole file and returns failures as messages.
 */
#include "cpp_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vornix::embed {

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = fmt::format("alignas(16) constexpr std::uint8_t {}[{}] = {{", name,
                                std::max<std::size_t>(bytes.size(), 1));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A new indented line starts before every 20th number, so 45 bytes take three lines.
    out += (i % 20 == 0) ? "\n    " : " ";
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unopenable file and a failed read give different messages.
  if (!in) return std::unexpected(fmt::format("{}: cannot be opened", path.string()));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  return bytes;
}

}  // namespace vornix::embed
