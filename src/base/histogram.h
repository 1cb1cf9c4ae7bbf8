// A histogram of durations with fixed bucket bounds, safe to observe from any thread without a
// lock (the figures of a read may be a moment apart from each other, never torn).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel {

class DurationHistogram {
 public:
  // Upper bounds in seconds, from half a millisecond to ten seconds.
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::steady_clock::duration duration) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    const double seconds = static_cast<double>(micros) / 1e6;
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_micros_.fetch_add(micros, std::memory_order_relaxed);
  }

  struct Figures {
    std::array<std::uint64_t, kBounds.size() + 1> counts{};  // per bucket, the last past 10 s
    double sum_seconds = 0;
  };
  Figures Read() const {
    Figures figures;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      figures.counts[i] = counts_[i].load(std::memory_order_relaxed);
    }
    figures.sum_seconds = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
    return figures;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<std::int64_t> sum_micros_{0};
};

}  // namespace quorvel
