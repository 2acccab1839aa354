// vornix_embed: writes the compiled-in data of the program as C++ sources.
//
//   vornix_embed catalogs <out.cpp> <code>=<catalog.json>...
//   vornix_embed assets <out.cpp> [--folder <key prefix>=<folder>]... [--exclude <subfolder>]...
//                       [<key>=<file>]...
//   vornix_embed images <out.cpp> <tray off.png> <tray on.png> <window icon.png>
//   vornix_embed grant <out.cpp> <capability.json>...
//
// The output file is replaced only when its text changes, so an unchanged input rebuilds
// nothing downstream. Any problem is printed (naming the file and, for catalogs, the key) and
// ends the tool with status 1, which fails the build.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embed.hpp"

namespace {

using vornix::embed::NamedFile;

bool parse_pair(const std::string& argument, NamedFile& out) {
  const auto equals = argument.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  out = {argument.substr(0, equals), argument.substr(equals + 1)};
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vornix_embed: %s\n", message.c_str());
  return 1;
}

int write_if_changed(const std::string& path, const std::string& text) {
  {
    std::ifstream old(path, std::ios::binary);
    std::ostringstream content;
    content << old.rdbuf();
    if (old && content.str() == text) return 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(path + ": cannot be written");
  return 0;
}

int usage() {
  return fail(
      "usage: vornix_embed catalogs <out.cpp> <code>=<file>... | assets <out.cpp> "
      "[--folder <prefix>=<folder>]... [--exclude <subfolder>]... [<key>=<file>]... | images "
      "<out.cpp> <off.png> <on.png> "
      "<icon.png> | grant <out.cpp> <capability.json>...");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::string& mode = args[0];
  const std::string& output = args[1];
  std::expected<std::string, std::string> source;
  try {
    if (mode == "catalogs") {
      std::vector<NamedFile> catalogs;
      for (std::size_t i = 2; i < args.size(); ++i) {
        NamedFile catalog;
        if (!parse_pair(args[i], catalog)) return usage();
        catalogs.push_back(catalog);
      }
      source = vornix::embed::catalog_table_source(catalogs);
    } else if (mode == "assets") {
      std::vector<NamedFile> folders;
      std::vector<NamedFile> files;
      std::vector<std::string> excluded;
      for (std::size_t i = 2; i < args.size(); ++i) {
        NamedFile item;
        if (args[i] == "--folder") {
          if (++i == args.size() || !parse_pair(args[i], item)) return usage();
          folders.push_back(item);
        } else if (args[i] == "--exclude") {
          if (++i == args.size()) return usage();
          excluded.push_back(args[i]);
        } else {
          if (!parse_pair(args[i], item)) return usage();
          files.push_back(item);
        }
      }
      const auto assets = vornix::embed::collect_assets(folders, files, excluded);
      if (!assets) return fail(assets.error());
      source = vornix::embed::asset_table_source(*assets);
    } else if (mode == "grant") {
      source = vornix::embed::grant_source({args.begin() + 2, args.end()});
    } else if (mode == "images") {
      if (args.size() != 5) return usage();
      source = vornix::embed::images_source(args[2], args[3], args[4]);
    } else {
      return usage();
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (!source) return fail(source.error());
  return write_if_changed(output, *source);
}
