/*
 * Replaces the global allocation operators with malloc and free wrappers, counting each new and
 * new[] call in an atomic tally that allocation_count reads.
 */
#include "support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // Zero bytes become one, so each call still returns its own block. Relaxed ordering is enough
  // for a plain tally.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace vornix_enhance::testing {

std::size_t allocation_count() {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace vornix_enhance::testing
