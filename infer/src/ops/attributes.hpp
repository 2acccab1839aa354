#pragma once

// Typed access to a node's ONNX attributes. Every attribute must be read by the operator that the
// node builds; one that no operator reads is reported as unsupported.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/model_proto.hpp"

namespace vornix_infer {

class Attributes {
 public:
  explicit Attributes(const std::vector<onnx::Attribute>& list)
      : list_(list), used_(list.size(), false) {}

  Result<std::optional<std::int64_t>> int_(std::string_view name) {
    return get<std::int64_t>(name, onnx::AttributeKind::Int, [](auto& a) { return a.i; });
  }
  Result<std::optional<float>> float_(std::string_view name) {
    return get<float>(name, onnx::AttributeKind::Float, [](auto& a) { return a.f; });
  }
  Result<std::optional<std::string>> string(std::string_view name) {
    return get<std::string>(name, onnx::AttributeKind::String, [](auto& a) { return a.s; });
  }
  Result<std::optional<std::vector<std::int64_t>>> ints(std::string_view name) {
    return get<std::vector<std::int64_t>>(name, onnx::AttributeKind::Ints,
                                          [](auto& a) { return a.ints; });
  }
  Result<std::optional<std::vector<float>>> floats(std::string_view name) {
    return get<std::vector<float>>(name, onnx::AttributeKind::Floats,
                                   [](auto& a) { return a.floats; });
  }
  Result<std::optional<std::shared_ptr<const Tensor>>> tensor(std::string_view name) {
    return get<std::shared_ptr<const Tensor>>(name, onnx::AttributeKind::Tensor,
                                              [](auto& a) { return a.t; });
  }
  // Whether the attribute is present, whatever its type (counts as read).
  bool has(std::string_view name) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (list_[i].name != name) continue;
      used_[i] = true;
      return true;
    }
    return false;
  }
  // Fails on the first attribute that nothing read.
  Result<void> check_all_read() const {
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (!used_[i]) return fail(fmt::format("unsupported attribute {}", list_[i].name));
    return {};
  }

 private:
  template <class T, class Get>
  Result<std::optional<T>> get(std::string_view name, onnx::AttributeKind kind, Get&& value) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (list_[i].name != name) continue;
      used_[i] = true;
      // An empty repeated attribute carries no kind of its own.
      bool empty_list = list_[i].kind == onnx::AttributeKind::Other &&
                        (kind == onnx::AttributeKind::Ints || kind == onnx::AttributeKind::Floats);
      if (list_[i].kind != kind && !empty_list)
        return fail(fmt::format("attribute {} has the wrong type", name));
      return std::optional<T>(value(list_[i]));
    }
    return std::optional<T>();
  }

  const std::vector<onnx::Attribute>& list_;
  std::vector<bool> used_;
};

}  // namespace vornix_infer
