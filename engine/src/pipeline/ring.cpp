/*
 * Single-producer, single-consumer ring of floats shared by one RingWriter and one RingReader,
 * created together. Positions run over twice the capacity. Equal head and tail therefore mean
 * empty and a distance equal to the capacity means full, with no slot left unused; slot_of folds a
 * position onto its slot. Each side keeps its own position plus a cached copy of the other side's.
 * It reloads that copy with acquire only when the cache shows too little room or data. It
 * publishes its own position with release after touching the slots, so slot contents are visible
 * before the new position.
 */
#include "vornix/engine/pipeline/ring.hpp"

#include <algorithm>
#include <cstddef>

#include "vornix/base/fatal.hpp"

namespace vornix_engine::pipeline {
namespace {

// Doubling lets a full ring (distance equal to capacity) be told apart from an empty one (distance
// 0).
constexpr std::size_t kPositions = 2 * kRingCapacity;

constexpr std::size_t slot_of(std::size_t position) {
  return position < kRingCapacity ? position : position - kRingCapacity;
}

// `count` is at most the capacity.
constexpr std::size_t advance(std::size_t position, std::size_t count) {
  // Example with kPositions 8: position 6 advanced by 3 fails the first test (6 < 5 is false) and
  // wraps to 1.
  return position < kPositions - count ? position + count : position + count - kPositions;
}

// Example with kPositions 8: head 6 and tail 1 give 1 + 8 - 6 = 3 filled slots.
constexpr std::size_t distance(std::size_t head, std::size_t tail) {
  return tail >= head ? tail - head : tail + kPositions - head;
}

}  // namespace

// Both ends share ownership, so the ring lives until the last end is gone. The asserts place head,
// tail and slots each on their own 128-byte block.
std::pair<RingWriter, RingReader> Ring::create() {
  static_assert(alignof(Ring) == 128);
  static_assert(offsetof(Ring, tail_) - offsetof(Ring, head_) == 128);
  static_assert(offsetof(Ring, slots_) - offsetof(Ring, tail_) == 128);
  // `new` rather than make_shared: the storage stays uninitialised and the alignment is honoured.
  std::shared_ptr<Ring> ring(new Ring);
  return {RingWriter(ring), RingReader(ring)};
}

// When the ring is full the value is not stored and false is returned.
bool RingWriter::push(float value) noexcept {
  Ring& ring = *ring_;
  if (distance(cached_head_, tail_) == ring.capacity_) {
    cached_head_ = ring.head_.load(std::memory_order_acquire);
    if (distance(cached_head_, tail_) == ring.capacity_) return false;
  }
  ring.slots_[slot_of(tail_)] = value;
  tail_ = advance(tail_, 1);
  ring.tail_.store(tail_, std::memory_order_release);
  return true;
}

bool RingWriter::push_block(std::span<const float> values) noexcept {
  Ring& ring = *ring_;
  const std::size_t count = values.size();
  if (ring.capacity_ - distance(cached_head_, tail_) < count) {
    cached_head_ = ring.head_.load(std::memory_order_acquire);
    if (ring.capacity_ - distance(cached_head_, tail_) < count) return false;
  }
  const std::size_t start = slot_of(tail_);
  // Splits the copy at the end of storage. Example with capacity 8: start 6 and count 4 put 2
  // values in slots 6 and 7 and 2 in slots 0 and 1.
  const std::size_t first = std::min(count, ring.capacity_ - start);
  std::copy_n(values.data(), first, ring.slots_ + start);
  std::copy_n(values.data() + first, count - first, ring.slots_);
  tail_ = advance(tail_, count);
  ring.tail_.store(tail_, std::memory_order_release);
  return true;
}

// Refreshes the cached tail. pop_block checks only that cached value and never reloads it, so a
// call here showing enough data must come before pop_block.
std::size_t RingReader::available() noexcept {
  cached_tail_ = ring_->tail_.load(std::memory_order_acquire);
  return distance(head_, cached_tail_);
}

std::optional<float> RingReader::pop() noexcept {
  Ring& ring = *ring_;
  if (head_ == cached_tail_) {
    cached_tail_ = ring.tail_.load(std::memory_order_acquire);
    if (head_ == cached_tail_) return std::nullopt;
  }
  const float value = ring.slots_[slot_of(head_)];
  head_ = advance(head_, 1);
  ring.head_.store(head_, std::memory_order_release);
  return value;
}

void RingReader::pop_block(std::span<float> destination) {
  Ring& ring = *ring_;
  const std::size_t count = destination.size();
  // Reading past what the writer has published would hand out stale slots and move the reader
  // ahead of the writer, corrupting the ring for good.
  if (distance(head_, cached_tail_) < count) vornix_base::fatal("ring read within its fill");
  const std::size_t start = slot_of(head_);
  const std::size_t first = std::min(count, ring.capacity_ - start);
  std::copy_n(ring.slots_ + start, first, destination.data());
  std::copy_n(ring.slots_, count - first, destination.data() + first);
  head_ = advance(head_, count);
  ring.head_.store(head_, std::memory_order_release);
}

// When fewer than `count` values are available, the reader does not move and false is returned.
bool RingReader::skip(std::size_t count) noexcept {
  Ring& ring = *ring_;
  if (distance(head_, cached_tail_) < count) {
    cached_tail_ = ring.tail_.load(std::memory_order_acquire);
    if (distance(head_, cached_tail_) < count) return false;
  }
  head_ = advance(head_, count);
  ring.head_.store(head_, std::memory_order_release);
  return true;
}

}  // namespace vornix_engine::pipeline
