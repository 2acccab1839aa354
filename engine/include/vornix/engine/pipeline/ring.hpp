#pragma once

// Lock-free ring of f32 samples between exactly one writing thread and exactly one reading thread.
// `Ring::create` allocates the shared block once; afterwards nothing here allocates, locks or
// waits, so both ends may be used on real-time audio threads. Each handle belongs to one thread at
// a time (it may be moved to another thread before use).
//
// Positions run from 0 to twice the capacity minus one, so a full ring (distance == capacity) is
// told from an empty one (distance == 0) without giving up a slot. Each side keeps a cached copy
// of the other side's position and looks at the shared one only when the copy says full or empty.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace vornix_engine::pipeline {

inline constexpr std::size_t kRingCapacity = 32768;

class RingWriter;
class RingReader;

// The block shared by the two handles; it lives until both are gone.
class alignas(128) Ring {
 public:
  // A new ring of `kRingCapacity` samples, as its writing and its reading end.
  static std::pair<RingWriter, RingReader> create();

 private:
  friend class RingWriter;
  friend class RingReader;
  Ring() = default;

  // `head` and `tail` sit alone on their own 128-byte lines, so the two threads never write to a
  // shared cache line.
  alignas(128) std::atomic<std::size_t> head_{0};  // written only by the reader
  alignas(128) std::atomic<std::size_t> tail_{0};  // written only by the writer
  // Left uninitialised: a slot is always written before it is read.
  alignas(128) float slots_[kRingCapacity];
  const std::size_t capacity_ = kRingCapacity;
};

// The writing end. Used by one thread only.
class RingWriter {
 public:
  // Writes one sample; false (and nothing written) when the ring is full.
  bool push(float value) noexcept;
  // Writes all of `values`, or nothing when fewer slots are free; returns which.
  bool push_block(std::span<const float> values) noexcept;

 private:
  friend class Ring;
  explicit RingWriter(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<Ring> ring_;
  std::size_t cached_head_ = 0;
  std::size_t tail_ = 0;
};

// The reading end. Used by one thread only.
class RingReader {
 public:
  // Samples waiting, after a fresh look at the writer's position.
  std::size_t available() noexcept;
  // The oldest sample, or nothing when the ring is empty.
  std::optional<float> pop() noexcept;
  // Fills `destination` with the oldest samples. The caller has seen at least that many with
  // `available`; asking for more is a broken invariant.
  void pop_block(std::span<float> destination);
  // Drops the `count` oldest samples, or nothing when fewer are waiting; returns which.
  bool skip(std::size_t count) noexcept;

 private:
  friend class Ring;
  explicit RingReader(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<Ring> ring_;
  std::size_t head_ = 0;
  std::size_t cached_tail_ = 0;
};

}  // namespace vornix_engine::pipeline
