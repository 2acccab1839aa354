/*
 * Fetches test data for the three networks: `network_bytes` searches the gzip-compressed tar
 * archive from `vornix_base::model_archive()` for one member, and `golden_tensor` finds a
 * reference tensor through the JSON manifest in the golden folder and loads its raw float file.
 * Both open and search their source again on every call and report every failure by throwing
 * `std::runtime_error`.
 */
#include "support/networks.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "vornix/base/model_archive.hpp"

namespace vornix_infer::testing {

namespace {

// Built from the compile-time `VORNIX_SOURCE_DIR`, so the golden folder sits beside the source
// tree rather than in the build tree.
std::string golden_dir() {
  return std::string(VORNIX_SOURCE_DIR) + "/../shared/golden/networks/";
}

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::byte> network_bytes(std::string_view member) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  auto bytes = vornix_base::model_archive();
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error("cannot open the model archive");
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    std::string path = archive_entry_pathname(entry);
    // Members match on their base name only. With no '/' in the path, `find_last_of` gives npos
    // and npos + 1 wraps to 0, so the whole path is the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name != member) continue;
    // The buffer is sized from the header's entry size, and one `archive_read_data` call must
    // return exactly that many bytes.
    std::vector<std::byte> data(static_cast<std::size_t>(archive_entry_size(entry)));
    if (archive_read_data(reader.get(), data.data(), data.size()) !=
        static_cast<la_ssize_t>(data.size()))
      throw std::runtime_error("cannot read " + path);
    return data;
  }
  throw std::runtime_error("archive has no " + std::string(member));
}

GoldenTensor golden_tensor(std::string_view network, std::string_view role, std::string_view name) {
  std::string manifest = read_text(golden_dir() + "manifest.json");
  // The manifest lists one object per tensor; find the one of this network, role and name.
  std::regex entry(
      R"re(\{\s*"network":\s*"([^"]+)",\s*"role":\s*"([^"]+)",\s*"name":\s*"([^"]+)",\s*"shape":\s*\[([^\]]*)\],\s*"file":\s*"([^"]+)"\s*\})re");
  for (std::sregex_iterator it(manifest.begin(), manifest.end(), entry), end; it != end; ++it) {
    const auto& m = *it;
    if (m[1].str() != network || m[2].str() != role || m[3].str() != name) continue;
    GoldenTensor tensor;
    std::stringstream dims(m[4].str());
    std::string dim;
    while (std::getline(dims, dim, ',')) tensor.shape.push_back(std::stoll(dim));
    std::string data = read_text(golden_dir() + m[5].str());
    std::size_t count = 1;
    // A shape with no dimensions keeps count at 1, a scalar of 4 bytes. For {1, 32}, count is 32
    // and the file must hold exactly 128 bytes.
    for (std::int64_t d : tensor.shape) count *= static_cast<std::size_t>(d);
    if (data.size() != count * sizeof(float))
      throw std::runtime_error("size of " + m[5].str() + " does not match its shape");
    tensor.values.resize(count);
    // The file's bytes are copied unchanged, so they must already be floats in this machine's
    // layout.
    std::memcpy(tensor.values.data(), data.data(), data.size());
    return tensor;
  }
  throw std::runtime_error("manifest has no " + std::string(network) + " " + std::string(name));
}

}  // namespace vornix_infer::testing
