#include "core/attempt_throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <list>
#include <unordered_map>
#include <utility>

namespace quorvel::core {
namespace {

struct Entry {
  int failures = 0;   // since the key was last forgotten or cleared
  int addresses = 0;  // of a name: the pairs that began failing for it in that time
  int in_flight = 0;  // attempts admitted and not finished
  Time last_failure;
  Time blocked_until;
};

// The keys of one kind, least recently used first.
class Table {
 public:
  Table(std::size_t max_entries, std::chrono::seconds forget_after)
      : max_entries_(std::max<std::size_t>(max_entries, 1)), forget_after_(forget_after) {}

  // The entry of `key` with stale failures forgotten, or null.
  Entry* Find(const std::string& key, const Time& now) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry& entry = it->second->second;
    Forget(entry, now);
    return &entry;
  }

  // The entry of `key`, made when missing, as the most recently used. Idle keys at the old end are
  // dropped first; when the table is full the least recently used key goes.
  Entry& Use(const std::string& key, const Time& now) {
    while (!order_.empty() && order_.front().first != key && Idle(order_.front().second, now)) {
      Drop(order_.begin());
    }
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      Entry& entry = it->second->second;
      Forget(entry, now);
      return entry;
    }
    if (order_.size() >= max_entries_) Drop(order_.begin());
    order_.emplace_back(key, Entry{});
    auto last = std::prev(order_.end());
    index_.emplace(last->first, last);
    return last->second;
  }

  // Drops `key` once nothing about it is left to remember.
  void DropIfIdle(const std::string& key, const Time& now) {
    auto it = index_.find(key);
    if (it != index_.end() && Idle(it->second->second, now)) Drop(it->second);
  }

  std::size_t size() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<std::string, Entry>>;

  void Forget(Entry& entry, const Time& now) const {
    if (entry.failures > 0 && now >= entry.last_failure.Add(forget_after_) &&
        now >= entry.blocked_until) {
      entry.failures = 0;
      entry.addresses = 0;
    }
  }

  bool Idle(Entry& entry, const Time& now) const {
    Forget(entry, now);
    return entry.failures == 0 && entry.in_flight == 0 && now >= entry.blocked_until;
  }

  void Drop(Order::iterator it) {
    index_.erase(std::string_view(it->first));
    order_.erase(it);
  }

  std::size_t max_entries_;
  std::chrono::seconds forget_after_;
  Order order_;
  // Views of the keys held in `order_`, whose nodes never move.
  std::unordered_map<std::string_view, Order::iterator> index_;
};

// The `excess`-th block (from 1): the first delay doubled excess - 1 times, at most `cap`.
std::chrono::seconds Backoff(std::chrono::seconds first, int excess, std::chrono::seconds cap) {
  int doublings = std::clamp(excess - 1, 0, 30);
  return std::min(first * (std::int64_t{1} << doublings), cap);
}

void BlockFor(Entry& entry, const Time& now, std::chrono::seconds delay) {
  entry.blocked_until = std::max(entry.blocked_until, now.Add(delay));
}

std::chrono::seconds WholeSecondsUntil(const Time& now, const Time& until) {
  auto left = until.ToSys() - now.ToSys();
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(seconds, std::chrono::seconds(1));
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// Until when `entry` holds further attempts back: past a block, or while the attempts in progress
// already count up to `threshold`; nothing when it does not.
std::optional<Time> HeldUntil(const Entry* entry, int threshold, const Time& now,
                              std::chrono::seconds busy_delay) {
  if (entry == nullptr) return std::nullopt;
  if (now < entry->blocked_until) return entry->blocked_until;
  if (entry->in_flight > 0 && entry->failures + entry->in_flight >= threshold) {
    return now.Add(busy_delay);
  }
  return std::nullopt;
}

std::string NameKey(std::string_view username, std::size_t max_bytes) {
  return AsciiLower(username.substr(0, max_bytes));
}

// Addresses never hold a blank, so the pair's key cannot be read two ways.
std::string PairKey(const std::string& address, const std::string& name) {
  return address + ' ' + name;
}

}  // namespace

struct AttemptThrottle::Tables {
  explicit Tables(const ThrottlePolicy& policy)
      : addresses(policy.max_entries, policy.forget_after),
        pairs(policy.max_entries, policy.forget_after),
        names(policy.max_entries, policy.forget_after) {}

  Table addresses;
  Table pairs;
  Table names;
};

std::string NormalizeAddress(std::string_view address) {
  std::string lower = AsciiLower(address);
  constexpr std::string_view kMapped = "::ffff:";
  if (lower.starts_with(kMapped) && lower.find('.') != std::string::npos) {
    return lower.substr(kMapped.size());
  }
  // One IPv6 client holds a whole /64 and can pick a new address in it for every attempt.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) return std::string(text) + "/64";
  }
  return lower;
}

bool IsFailedCredential(const Error& error) {
  return error.Code() == codes::kInvalidCredentials || error.Code() == codes::kNotFound;
}

AttemptThrottle::AttemptThrottle(ClockPtr clock, ThrottlePolicy policy)
    : clock_(std::move(clock)), policy_(policy), tables_(std::make_unique<Tables>(policy_)) {}

AttemptThrottle::~AttemptThrottle() = default;

std::expected<AttemptThrottle::Attempt, Refusal> AttemptThrottle::Begin(
    std::string_view username, std::string_view address_text) {
  Time now = clock_->Now();
  std::string address = NormalizeAddress(address_text);
  std::string name = NameKey(username, policy_.max_name_bytes);
  std::string pair = PairKey(address, name);

  std::lock_guard lock(mutex_);
  const Entry* by_name = tables_->names.Find(name, now);
  bool attacked = by_name != nullptr && by_name->failures >= policy_.name_failures &&
                  by_name->addresses >= policy_.name_addresses;
  std::optional<Time> until;
  auto hold = [&](const Entry* entry, int threshold) {
    auto wait_until = HeldUntil(entry, threshold, now, policy_.busy_delay);
    if (!wait_until) return;
    until = until ? std::max(*until, *wait_until) : *wait_until;
  };
  hold(tables_->addresses.Find(address, now), policy_.address_failures);
  hold(tables_->pairs.Find(pair, now), attacked ? 1 : policy_.pair_failures);
  if (until) return std::unexpected(Refusal{*until, WholeSecondsUntil(now, *until)});

  ++tables_->addresses.Use(address, now).in_flight;
  ++tables_->pairs.Use(pair, now).in_flight;
  return Attempt(this, std::move(address), std::move(name));
}

std::optional<Refusal> AttemptThrottle::CheckAddress(std::string_view address_text) {
  Time now = clock_->Now();
  std::string address = NormalizeAddress(address_text);
  std::lock_guard lock(mutex_);
  auto until = HeldUntil(tables_->addresses.Find(address, now), policy_.address_failures, now,
                         policy_.busy_delay);
  if (!until) return std::nullopt;
  return Refusal{*until, WholeSecondsUntil(now, *until)};
}

void AttemptThrottle::Finish(const Attempt& attempt, Attempt::Outcome outcome) {
  Time now = clock_->Now();
  std::string pair = PairKey(attempt.address_, attempt.name_);
  bool failed = outcome == Attempt::Outcome::kFailed;

  std::lock_guard lock(mutex_);
  // A key evicted meanwhile comes back on a failure; its attempt is no longer in flight there.
  auto settle = [&](Table& table, const std::string& key) {
    Entry* entry = failed ? &table.Use(key, now) : table.Find(key, now);
    if (entry != nullptr && entry->in_flight > 0) --entry->in_flight;
    return entry;
  };
  Entry* address = settle(tables_->addresses, attempt.address_);
  Entry* by_pair = settle(tables_->pairs, pair);

  if (failed) {
    auto count = [&](Entry& entry) {
      ++entry.failures;
      entry.last_failure = now;
    };
    count(*address);
    if (address->failures >= policy_.address_failures) {
      BlockFor(*address, now,
               Backoff(policy_.first_delay, address->failures - policy_.address_failures + 1,
                       policy_.delay_cap));
    }
    bool first_of_pair = by_pair->failures == 0;
    count(*by_pair);
    Entry& by_name = tables_->names.Use(attempt.name_, now);
    count(by_name);
    if (first_of_pair) ++by_name.addresses;
    if (by_name.failures >= policy_.name_failures && by_name.addresses >= policy_.name_addresses) {
      auto name_delay = Backoff(policy_.first_delay, by_name.failures - policy_.name_failures + 1,
                                policy_.name_delay_cap);
      BlockFor(
          *by_pair, now,
          std::max(name_delay, Backoff(policy_.first_delay, by_pair->failures, policy_.delay_cap)));
    } else if (by_pair->failures >= policy_.pair_failures) {
      BlockFor(*by_pair, now,
               Backoff(policy_.first_delay, by_pair->failures - policy_.pair_failures + 1,
                       policy_.delay_cap));
    }
    return;
  }
  if (outcome == Attempt::Outcome::kSucceeded && by_pair != nullptr) {
    by_pair->failures = 0;
    by_pair->blocked_until = Time{};
  }
  tables_->addresses.DropIfIdle(attempt.address_, now);
  tables_->pairs.DropIfIdle(pair, now);
}

std::size_t AttemptThrottle::Size() const {
  std::lock_guard lock(mutex_);
  return tables_->addresses.size() + tables_->pairs.size() + tables_->names.size();
}

AttemptThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      address_(std::move(other.address_)),
      name_(std::move(other.name_)) {}

AttemptThrottle::Attempt::~Attempt() { Finish(Outcome::kNone); }

void AttemptThrottle::Attempt::Succeeded() { Finish(Outcome::kSucceeded); }

void AttemptThrottle::Attempt::Failed() { Finish(Outcome::kFailed); }

void AttemptThrottle::Attempt::Finish(Outcome outcome) {
  if (throttle_ == nullptr) return;
  std::exchange(throttle_, nullptr)->Finish(*this, outcome);
}

}  // namespace quorvel::core
