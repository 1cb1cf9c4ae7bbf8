// In-process locks keyed by licence id: one mutex per licence that has a writer right now.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvel::storage {

class LicenseLocks {
 public:
  // Holds the licence's lock for as long as the returned handle lives. Not reentrant: a thread
  // that holds a licence's lock must not ask for it again.
  class Held {
   public:
    explicit Held(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  Held Lock(std::int64_t license_id) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard guard(mutex_);
      auto& slot = locks_[license_id];
      mutex = slot.lock();
      if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        slot = mutex;
      }
      // Forget the licences nobody is writing, now and then, so the map stays small.
      if (++lookups_ % 1024 == 0) std::erase_if(locks_, [](auto& e) { return e.second.expired(); });
    }
    return Held(std::move(mutex));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::int64_t, std::weak_ptr<std::mutex>> locks_;
  std::uint64_t lookups_ = 0;
};

}  // namespace quorvel::storage
