#pragma once
// The audio front end: the default input device through PortAudio (ALSA underneath), or, chosen by
// the setting QUORVESSAN_WHISPER_AUDIO, a WAV file ("wav:<path>", delivered as fast as it is taken
// and then closed) or an endless synthetic tone ("tone", paced in real time). Every source yields
// chunks of interleaved 32-bit float samples into a bounded queue read by one consumer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qv::whisper {

using Chunk = std::vector<float>;

// A bounded queue of chunks with one consumer. A device offers without waiting (a full queue drops
// the chunk); a file source waits for room, so a test hears all of it.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 8)) {}

  // False when the chunk was dropped: the queue is full, closed, contended or its reader is gone.
  bool offer(Chunk chunk);
  // Waits for room; false once the reader is gone.
  bool send(Chunk chunk);
  // No more chunks will come; the reader sees the end once the queue is empty.
  void close();
  // The reader is gone: waiting senders give up, later chunks are dropped.
  void drop_reader();

  struct Closed {};
  struct TimedOut {};
  // The next chunk, or Closed at the end, or TimedOut when none arrived within `wait`.
  std::variant<Chunk, Closed, TimedOut> take(std::chrono::milliseconds wait);

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  bool closed_ = false;
  bool reader_gone_ = false;
};

// A running capture: its chunk queue, the source's rate and channel count, and the thread that owns
// the source. Dropping it stops the capture (the capture thread drops its stream and ends) and
// discards the chunks still queued.
class ThreadedMic {
 public:
  ThreadedMic(std::shared_ptr<ChunkQueue> queue, uint32_t sample_rate, uint16_t channels,
              std::function<void()> stop);
  ~ThreadedMic();
  ThreadedMic(ThreadedMic&& other) noexcept;
  ThreadedMic& operator=(ThreadedMic&&) = delete;

  ChunkQueue& queue() { return *queue_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }

 private:
  std::shared_ptr<ChunkQueue> queue_;
  uint32_t sample_rate_;
  uint16_t channels_;
  std::function<void()> stop_;
};

// Opens the source QUORVESSAN_WHISPER_AUDIO names (the default input device when unset) on a capture
// thread of its own and returns once it has opened or failed. Device errors: "no default input
// device available", "failed to get default input config", "failed to build input stream",
// "failed to start input stream"; "failed to spawn mic thread"; for a WAV source, "open wav".
Result<ThreadedMic> start_default_input_threaded(size_t capacity);

// Averages each frame of `channels` interleaved samples; 0 or 1 channel is a copy; a last
// incomplete frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> samples, uint16_t channels);

// A WAV file's samples as floats in -1..1 (integer samples divided by 2^(bits-1)), interleaved.
struct WavData {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;
};
// Error "open wav" when the file is not a readable RIFF/WAVE file.
Result<WavData> read_wav(const std::string& path);

}  // namespace qv::whisper
