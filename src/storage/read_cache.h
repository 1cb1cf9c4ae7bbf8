// Bounded caches of what clients read over and over (licence documents, the licence answer,
// operator accounts). Exact for this instance: a write made through this process drops the entries
// it touches once it is committed, and an entry loaded before that write finished is never stored.
// What another instance sharing the database changed is seen once an entry is older than its
// maximum age.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"

namespace quorvel::storage {

template <typename Key, typename Value>
class ReadCache {
 public:
  // `capacity` 0 stores nothing.
  ReadCache(std::size_t capacity, std::chrono::nanoseconds max_age)
      : capacity_(capacity), max_age_(max_age) {}

  // Read before loading what is then handed to Put.
  std::uint64_t Generation() const {
    std::lock_guard guard(mutex_);
    return generation_;
  }

  // The entry of `key` when it was stored less than the maximum age before `now`.
  std::optional<Value> Get(const Key& key, const Time& now) {
    std::lock_guard guard(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    const Entry& entry = found->second;
    // A clock that went back makes every entry stale.
    if (now < entry.stored || !(now < entry.stored.Add(max_age_))) {
      Erase(found);
      return std::nullopt;
    }
    order_.splice(order_.end(), order_, entry.position);
    return entry.value;
  }

  // Stores what was loaded after Generation() gave `generation`, unless `key` or one of
  // `depends_on` was invalidated since: the load may have read what that write replaced.
  void Put(const Key& key, Value value, const std::vector<Key>& depends_on,
           std::uint64_t generation, const Time& now) {
    std::lock_guard guard(mutex_);
    if (capacity_ == 0 || generation < all_invalidated_) return;
    if (InvalidatedSince(key, generation)) return;
    for (const Key& dependency : depends_on) {
      if (InvalidatedSince(dependency, generation)) return;
    }
    if (auto found = entries_.find(key); found != entries_.end()) Erase(found);
    while (entries_.size() >= capacity_) Erase(entries_.find(order_.front()));
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), depends_on, now, std::prev(order_.end())});
    dependents_ += depends_on.empty() ? 0 : 1;
  }

  void Invalidate(const Key& key) {
    std::lock_guard guard(mutex_);
    ++generation_;
    invalidated_[key] = generation_;
    // The record of recent invalidations is bounded too: past its bound it is replaced by one
    // invalidation of everything, which refuses every load begun before it.
    if (invalidated_.size() > 4 * capacity_ + 64) {
      invalidated_.clear();
      all_invalidated_ = generation_;
    }
    if (auto found = entries_.find(key); found != entries_.end()) Erase(found);
    if (dependents_ == 0) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& depends = it->second.depends_on;
      auto next = std::next(it);
      if (std::find(depends.begin(), depends.end(), key) != depends.end()) Erase(it);
      it = next;
    }
  }

  void InvalidateAll() {
    std::lock_guard guard(mutex_);
    ++generation_;
    all_invalidated_ = generation_;
    invalidated_.clear();
    entries_.clear();
    order_.clear();
    dependents_ = 0;
  }

  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Value value;
    std::vector<Key> depends_on;
    Time stored;
    typename std::list<Key>::iterator position;
  };
  using Entries = std::unordered_map<Key, Entry>;

  bool InvalidatedSince(const Key& key, std::uint64_t generation) const {
    auto found = invalidated_.find(key);
    return found != invalidated_.end() && found->second > generation;
  }

  void Erase(typename Entries::iterator it) {
    if (!it->second.depends_on.empty()) --dependents_;
    order_.erase(it->second.position);
    entries_.erase(it);
  }

  const std::size_t capacity_;
  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::list<Key> order_;  // least recently used first
  std::unordered_map<Key, std::uint64_t> invalidated_;
  std::uint64_t generation_ = 0;
  std::uint64_t all_invalidated_ = 0;
  std::size_t dependents_ = 0;
};

}  // namespace quorvel::storage
