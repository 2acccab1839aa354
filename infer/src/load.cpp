// Reads an ONNX model into the engine's graph.

#include <fmt/format.h>

#include <map>

#include "onnx/model_proto.hpp"
#include "ops/attributes.hpp"
#include "ops/ops.hpp"
#include "passes.hpp"

namespace vornix_infer {

namespace {

// Models that import a newer default operator set are refused.
constexpr std::int64_t kMaxOpset = 12;

// A known element type and a full shape give a fact. Named dimensions become graph symbols looked
// up by name. A dimension with neither a value nor a name, or a negative value and no name, leaves
// the input with no fact.
std::optional<Fact> declared_fact(const onnx::ValueInfoProto& info, Graph& graph) {
  if (!info.has_type || !info.has_shape) return std::nullopt;
  auto type = onnx::datum_type(info.elem_type);
  if (!type) return std::nullopt;
  Fact fact{*type, {}};
  for (const onnx::DimProto& dim : info.dims) {
    if (dim.has_value && dim.value >= 0) {
      fact.shape.emplace_back(dim.value);
    } else if (!dim.param.empty()) {
      fact.shape.emplace_back(graph.symbol(dim.param));
    } else {
      return std::nullopt;
    }
  }
  return fact;
}

// The value of a Constant node, from whichever attribute holds it.
Result<std::shared_ptr<const Tensor>> constant_value(const onnx::NodeProto& node) {
  Attributes attributes(node.attributes);
  std::shared_ptr<const Tensor> value;
  auto tensor = attributes.tensor("value");
  if (!tensor) return std::unexpected(tensor.error());
  // The attributes are read in turn and each one found replaces the last, so when several are
  // present value_ints wins; all five are read before check_all_read is called.
  if (*tensor) value = **tensor;
  auto f = attributes.float_("value_float");
  if (!f) return std::unexpected(f.error());
  if (*f) value = std::make_shared<const Tensor>(*Tensor::from_f32({}, {**f}));
  auto fs = attributes.floats("value_floats");
  if (!fs) return std::unexpected(fs.error());
  if (*fs) {
    auto n = static_cast<std::int64_t>((*fs)->size());
    value = std::make_shared<const Tensor>(*Tensor::from_f32({n}, **fs));
  }
  auto i = attributes.int_("value_int");
  if (!i) return std::unexpected(i.error());
  if (*i) value = std::make_shared<const Tensor>(*Tensor::from_i64({}, {**i}));
  auto is = attributes.ints("value_ints");
  if (!is) return std::unexpected(is.error());
  if (*is) {
    auto n = static_cast<std::int64_t>((*is)->size());
    value = std::make_shared<const Tensor>(*Tensor::from_i64({n}, **is));
  }
  if (auto ok = attributes.check_all_read(); !ok) return std::unexpected(ok.error());
  // A Constant with none of these attributes is an error.
  if (!value) return fail("no value");
  return value;
}

// Appends .1, .2 and so on until the name is free: a second conv becomes conv.1 and a third
// becomes conv.2.
std::string unique_name(const Graph& graph, std::string name) {
  if (!graph.find_node(name)) return name;
  for (int i = 1;; ++i) {
    std::string candidate = fmt::format("{}.{}", name, i);
    if (!graph.find_node(candidate)) return candidate;
  }
}

}  // namespace

Result<std::unique_ptr<Graph>> load_onnx_graph(std::span<const std::byte> bytes) {
  auto model = onnx::parse_model(bytes);
  if (!model) return std::unexpected(model.error());
  if (model->ir_version < 3)
    return fail(fmt::format("ONNX IR version {} is not supported", model->ir_version));
  // Without a default operator set the ONNX ops cannot be interpreted, so the model is refused.
  if (model->opset == 0) return fail("the model imports no default operator set");
  if (model->opset > kMaxOpset)
    return fail(
        fmt::format("operator set {} is not supported (up to {})", model->opset, kMaxOpset));

  auto graph = std::make_unique<Graph>();
  // Maps each ONNX value name to the node output that produces it; every definition and lookup
  // goes through this one map.
  std::map<std::string, Outlet, std::less<>> values;
  auto define = [&](const std::string& name, Outlet outlet) -> Result<void> {
    // Empty names mark omitted optional outputs and define nothing.
    if (name.empty()) return {};
    if (!values.emplace(name, outlet).second)
      return fail(fmt::format("value {} is defined twice", name));
    return {};
  };
  auto add = [&](std::string name, std::unique_ptr<Op> op, std::vector<Outlet> inputs,
                 std::vector<std::string> outputs) {
    Node node;
    node.name = unique_name(*graph, std::move(name));
    node.op = std::move(op);
    node.inputs = std::move(inputs);
    node.output_names = std::move(outputs);
    node.outputs.resize(node.output_names.size());
    graph->nodes.push_back(std::move(node));
    // The node's index, from which the outlets of its outputs are built.
    return graph->nodes.size() - 1;
  };

  for (const onnx::NamedTensor& init : model->graph.initializers) {
    if (init.name.empty()) return fail("an initialiser has no name");
    std::size_t index = add(init.name, make_const(init.value), {}, {init.name});
    if (auto ok = define(init.name, Outlet{index, 0}); !ok) return std::unexpected(ok.error());
  }
  for (const onnx::ValueInfoProto& input : model->graph.inputs) {
    if (values.contains(input.name)) continue;  // an initialiser listed as input (old IR)
    if (input.name.empty()) return fail("a model input has no name");
    // Each model input becomes a source node that carries the declared type and shape, or no fact
    // when declared_fact gives none.
    std::size_t index =
        add(input.name, std::make_unique<SourceOp>(declared_fact(input, *graph)), {}, {input.name});
    if (auto ok = define(input.name, Outlet{index, 0}); !ok) return std::unexpected(ok.error());
    graph->inputs.push_back(Outlet{index, 0});
  }

  // Nodes in file order should already be sorted; tolerate files that are not.
  std::vector<const onnx::NodeProto*> pending;
  for (const onnx::NodeProto& node : model->graph.nodes) pending.push_back(&node);
  // Each pass adds every node whose inputs are all defined, counting values defined earlier in the
  // same pass, and defers the rest to the next pass.
  while (!pending.empty()) {
    std::vector<const onnx::NodeProto*> later;
    for (const onnx::NodeProto* proto : pending) {
      bool ready = true;
      for (const std::string& input : proto->inputs)
        ready = ready && (input.empty() || values.contains(input));
      if (!ready) {
        later.push_back(proto);
        continue;
      }
      // An unnamed node is named from its op type and the current node count, such as Relu_7, and
      // add then makes the name unique.
      std::string name = proto->name.empty()
                             ? fmt::format("{}_{}", proto->op_type, graph->nodes.size())
                             : proto->name;
      auto context = [&](const Error& error) {
        return fail(fmt::format("node {} ({}): {}", name, proto->op_type, error.message));
      };
      if (proto->outputs.empty()) return context(Error{"no outputs"});
      std::unique_ptr<Op> op;
      // Constant nodes of the default domain are built here from their attributes; all other nodes
      // go to make_onnx_op.
      if (proto->op_type == "Constant" && (proto->domain.empty() || proto->domain == "ai.onnx")) {
        auto value = constant_value(*proto);
        if (!value) return context(value.error());
        op = make_const(*value);
      } else {
        auto made = make_onnx_op(*proto);
        if (!made) return context(made.error());
        op = std::move(*made);
      }
      std::vector<Outlet> inputs;
      for (const std::string& input : proto->inputs)
        inputs.push_back(input.empty() ? kNoInput : values.find(input)->second);
      std::size_t index = add(name, std::move(op), std::move(inputs), proto->outputs);
      for (std::size_t slot = 0; slot < proto->outputs.size(); ++slot)
        if (auto ok = define(proto->outputs[slot], Outlet{index, slot}); !ok)
          return context(ok.error());
    }
    // A pass that adds nothing means some input is never defined, either because it is missing or
    // because of a cycle. In that case the first undefined input of the first deferred node is
    // reported, which also keeps the loop from running forever.
    if (later.size() == pending.size()) {
      for (const std::string& input : later.front()->inputs)
        if (!input.empty() && !values.contains(input))
          return fail(fmt::format("node {} ({}): input {} is not defined", later.front()->name,
                                  later.front()->op_type, input));
    }
    pending = std::move(later);
  }

  // Model outputs are looked up by name and may be any defined value, including an initialiser or
  // a model input.
  for (const onnx::ValueInfoProto& output : model->graph.outputs) {
    auto it = values.find(output.name);
    if (it == values.end()) return fail(fmt::format("model output {} is not defined", output.name));
    graph->outputs.push_back(it->second);
  }
  return graph;
}

}  // namespace vornix_infer
