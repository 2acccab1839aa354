// libFuzzer target for the ONNX loader: whatever the bytes, loading (and the tolerant analysis
// of whatever loaded) returns a value or an error, and never reads outside its input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vornix/infer/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto model = vornix_infer::InferenceModel::load_onnx(bytes);
  if (model) (void)model->analyse(true);
  return 0;
}
