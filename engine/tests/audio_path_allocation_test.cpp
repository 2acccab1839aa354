// The capture callback, the playback callback and the worker's loop run on real-time threads and
// must never allocate once built. This program counts every allocation made through operator new
// and checks that none happens while audio moves.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "support/pass_through_denoiser.hpp"
#include "vornix/engine/pipeline/capture.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/engine/pipeline/worker.hpp"
#include "vornix/test_support/allocation_counter.hpp"

namespace vornix_engine::pipeline {
namespace {

TEST(AudioPathAllocation, CaptureAndPlaybackNeverAllocate) {
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();
  Capture capture(SincResampler(1.0), std::move(input_writer),
                  std::make_shared<vornix_base::Parker>(), std::make_shared<Stats>(),
                  44100.0 / 48000.0);
  Playback playback(SincResampler(1.0), std::move(output_reader), 48000.0 / 44100.0, 480.0);
  std::vector<float> microphone(441 * 2, 0.25f);
  std::vector<float> device(512);
  std::vector<float> hop(480, 0.5f);

  const long before = static_cast<long>(vornix_test::allocation_count());
  for (int cycle = 0; cycle < 200; ++cycle) {
    capture.push(microphone, 2);
    playback.pull(device);  // priming, then sound, then an underrun
    if (cycle == 50) {
      for (int h = 0; h < 10; ++h) (void)output_writer.push_block(hop);  // 4800 samples: a skip
    }
    if (cycle % 3 == 0) (void)output_writer.push_block(hop);
  }
  const long during = static_cast<long>(vornix_test::allocation_count()) - before;
  EXPECT_EQ(during, 0);
}

TEST(AudioPathAllocation, WorkerLoopNeverAllocatesAfterStart) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [ready_sender, ready] = vornix_base::channel<ReadyMessage>();
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();
  auto worker = Worker::spawn(
      [calls]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
        return std::make_unique<test_support::PassThroughDenoiser>(48000.0, 480, calls);
      },
      std::move(ready_sender), std::move(input_reader), std::move(output_writer),
      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(ready.recv().has_value());
  std::vector<float> hop(480, 0.5f);
  std::vector<float> out(480);
  // The first hop proves the loop has started (and made its two blocks).
  ASSERT_TRUE(input_writer.push_block(hop));
  worker->wake()->unpark();
  while (output_reader.available() < 480) std::this_thread::yield();
  output_reader.pop_block(out);

  const long before = static_cast<long>(vornix_test::allocation_count());
  for (int h = 0; h < 500; ++h) {
    while (!input_writer.push_block(hop)) std::this_thread::yield();
    worker->wake()->unpark();
    while (output_reader.available() < 480) std::this_thread::yield();
    output_reader.pop_block(out);
  }
  const long during = static_cast<long>(vornix_test::allocation_count()) - before;
  EXPECT_EQ(during, 0);
  EXPECT_EQ(calls->load(), 501);
}

}  // namespace
}  // namespace vornix_engine::pipeline
