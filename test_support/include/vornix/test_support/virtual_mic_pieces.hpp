#pragma once

// The pieces of the virtual microphone on a test's server, taken away one at a time as a user, a
// session manager or a half-done creation leaves them: the sink the program plays into, the
// source "Vornix Microphone" that other programs record, and on PipeWire the link between the
// sink's monitor and the source, or, for a remap source that PipeWire's PulseAudio server made
// (the script's), the link between the sink's monitor and the remap's capture stream. A piece that
// a module of the PulseAudio server made goes with its module; one made natively on PipeWire is
// destroyed as an object of the graph. Header-only.

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornix/test_support/sound_server.hpp"

namespace vornix_test {

inline const std::string kVirtualSinkName = "com.kestovar.vornix.output";
inline const std::string kVirtualSourceName = "vornix_microphone";
inline const std::string kRemapCaptureName = "input.vornix_microphone";

enum class VirtualMicPiece { Sink, Source, Link, RemapCaptureLink };

inline const char* piece_name(VirtualMicPiece piece) {
  switch (piece) {
    case VirtualMicPiece::Sink:
      return "sink";
    case VirtualMicPiece::Source:
      return "source";
    case VirtualMicPiece::Link:
      return "link";
    case VirtualMicPiece::RemapCaptureLink:
      return "remap's capture link";
  }
  return "?";
}

// One object of `pw-cli ls <type>`: its id and its global properties.
struct GraphObject {
  unsigned id = 0;
  std::map<std::string, std::string> props;
};

inline std::vector<GraphObject> graph_objects(const SoundServer& server, const std::string& type) {
  std::vector<GraphObject> found;
  std::istringstream lines(server.run("pw-cli ls " + type));
  for (std::string line; std::getline(lines, line);) {
    const auto id_at = line.find("id ");
    if (id_at != std::string::npos && line.find(", type ") != std::string::npos) {
      found.push_back({static_cast<unsigned>(std::stoul(line.substr(id_at + 3))), {}});
      continue;
    }
    const auto equals = line.find(" = \"");
    if (found.empty() || equals == std::string::npos) continue;
    const auto key_at = line.find_first_not_of(" \t");
    const auto value_end = line.rfind('"');
    found.back().props[line.substr(key_at, equals - key_at)] =
        line.substr(equals + 4, value_end - equals - 4);
  }
  return found;
}

// The graph id of the node named `name`, if there is exactly one.
inline std::optional<unsigned> graph_node(const SoundServer& server, const std::string& name) {
  std::optional<unsigned> id;
  for (const GraphObject& node : graph_objects(server, "Node")) {
    if (node.props.contains("node.name") && node.props.at("node.name") == name) {
      if (id) return std::nullopt;
      id = node.id;
    }
  }
  return id;
}

// The links from the virtual sink's monitor to the node named `input` (by default the virtual
// source).
inline std::vector<unsigned> virtual_mic_links(const SoundServer& server,
                                               const std::string& input = kVirtualSourceName) {
  const auto sink = graph_node(server, kVirtualSinkName);
  const auto source = graph_node(server, input);
  std::vector<unsigned> links;
  if (!sink || !source) return links;
  for (const GraphObject& link : graph_objects(server, "Link")) {
    if (link.props.contains("link.output.node") && link.props.contains("link.input.node") &&
        link.props.at("link.output.node") == std::to_string(*sink) &&
        link.props.at("link.input.node") == std::to_string(*source)) {
      links.push_back(link.id);
    }
  }
  return links;
}

// The index of the first loaded module named `module`.
inline std::optional<unsigned> module_index(const SoundServer& server, const std::string& module) {
  std::istringstream lines(server.pactl("list short modules"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (!std::getline(fields, index, '\t') || !std::getline(fields, name, '\t')) continue;
    if (name != module || index.empty() ||
        index.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    return static_cast<unsigned>(std::stoul(index));
  }
  return std::nullopt;
}

// The index of the server's module that made `piece` ("sink_name=..." or "source_name=..." in its
// arguments), if a module made it.
inline std::optional<unsigned> module_of(const SoundServer& server, VirtualMicPiece piece) {
  const std::string key = piece == VirtualMicPiece::Sink ? "sink_name=" + kVirtualSinkName
                                                         : "source_name=" + kVirtualSourceName;
  std::istringstream lines(server.pactl("list short modules"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, arguments;
    if (!std::getline(fields, index, '\t') || !std::getline(fields, name, '\t') ||
        !std::getline(fields, arguments, '\t')) {
      continue;
    }
    if ((" " + arguments + " ").find(" " + key + " ") == std::string::npos) continue;
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
    return static_cast<unsigned>(std::stoul(index));
  }
  return std::nullopt;
}

// Whether the server lists a sink (or source) of exactly this name.
inline bool lists(const SoundServer& server, const std::string& kind, const std::string& name) {
  return server.pactl("list short " + kind).find("\t" + name + "\t") != std::string::npos;
}

inline bool piece_present(const SoundServer& server, VirtualMicPiece piece) {
  switch (piece) {
    case VirtualMicPiece::Sink:
      return lists(server, "sinks", kVirtualSinkName);
    case VirtualMicPiece::Source:
      return lists(server, "sources", kVirtualSourceName);
    case VirtualMicPiece::Link:
      return !virtual_mic_links(server).empty();
    case VirtualMicPiece::RemapCaptureLink:
      return !virtual_mic_links(server, kRemapCaptureName).empty();
  }
  return false;
}

// Takes `piece` away and waits until the server no longer shows it; throws when it cannot.
inline void remove_piece(const SoundServer& server, VirtualMicPiece piece) {
  if (piece != VirtualMicPiece::Link && piece != VirtualMicPiece::RemapCaptureLink) {
    if (const auto module = module_of(server, piece)) {
      server.unload_module(*module);
    } else {
      const auto node = graph_node(
          server, piece == VirtualMicPiece::Sink ? kVirtualSinkName : kVirtualSourceName);
      if (!node) throw std::runtime_error(std::string("no ") + piece_name(piece) + " to remove");
      server.run("pw-cli destroy " + std::to_string(*node));
    }
  } else {
    const auto& input = piece == VirtualMicPiece::Link ? kVirtualSourceName : kRemapCaptureName;
    for (unsigned link : virtual_mic_links(server, input))
      server.run("pw-cli destroy " + std::to_string(link));
  }
  if (!SoundServer::settles([&] { return !piece_present(server, piece); })) {
    throw std::runtime_error(std::string("the ") + piece_name(piece) + " stayed");
  }
}

}  // namespace vornix_test
