// Slows down password guessing at login and password change, without letting a flood from one
// address lock an account out for an operator at another.
//
// Failed attempts (a wrong password or an unknown user name) are counted under three keys, each
// forgotten `forget_after` (1 h) after its last failure:
//  - the client address (IPv4-mapped IPv6 counts as the IPv4 address, other IPv6 addresses by
//    their /64): after 20 failures, whatever
//    the user names, the address is blocked for every name;
//  - the pair (user name, address): after 5 failures the pair is blocked;
//  - the user name alone, which never blocks anyone by itself. Once a name has had 10 failures from
//    at least 3 addresses it is under attack: then a pair of that name is blocked after each of its
//    failures, from the first on, for at least the name's delay.
// A block lasts 1 s after the failure that reached the threshold and doubles with every further
// failure, up to 15 min; the name's delay grows the same way with the name's failures past 10, up
// to 30 s. A success clears its pair (not the address or the name).
//
// So an operator at an address that has not failed for the name is never refused because of
// others; one who mistypes while the name is under attack waits 30 s at most for the first retry.
// A single address gets 5 quick guesses per name and 20 in all, then one per block. Many addresses
// against one name each get one guess at the normal pace once the name is under attack, then one
// per block of their own: the total stays bounded by the number of addresses.
//
// Attempts in progress count as failures to come: once a key has used its free failures, its
// attempts run one at a time (another is refused for 1 s), so parallel requests cannot outrun a
// block.
//
// Memory is bounded: each of the three tables holds at most `max_entries` keys (10,000); expired
// keys are dropped from the least recently used end, and when a table is full the key used least
// recently goes. User names are keyed by their first 256 bytes, ASCII letters folded to lower case.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvel::core {

struct ThrottlePolicy {
  std::chrono::seconds forget_after{3600};
  int address_failures = 20;  // failures that block an address
  int pair_failures = 5;      // failures that block a (name, address) pair
  int name_failures = 10;     // failures of a name, from at least `name_addresses` addresses,
  int name_addresses = 3;     // that put it under attack
  std::chrono::seconds first_delay{1};
  std::chrono::seconds delay_cap{900};      // addresses and pairs
  std::chrono::seconds name_delay_cap{30};  // names
  std::chrono::seconds busy_delay{1};       // while a key's permitted attempt is in progress
  std::size_t max_entries = 10000;          // per table
  std::size_t max_name_bytes = 256;
};

// An attempt that may not go ahead yet.
struct Refusal {
  Time Until;
  std::chrono::seconds RetryAfter;  // until Until, in whole seconds rounded up, at least 1
};

// The message of the answer to a refused attempt.
inline constexpr std::string_view kTooManyAttempts = "too many failed attempts, try again later";

// The key of a client address: "::ffff:192.0.2.1" as "192.0.2.1"; an IPv6 address as its /64
// ("2001:db8:1:2::/64"), which one client holds whole; anything else in lower case.
std::string NormalizeAddress(std::string_view address);

// True when a failed login or password change was a wrong password or an unknown user name, the
// failures that are counted; a database error, for one, is not.
bool IsFailedCredential(const Error& error);

class AttemptThrottle {
 public:
  // One admitted attempt. Report its result with Succeeded or Failed; dropped without either (the
  // check could not be made), it counts for nothing.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    void Succeeded();
    void Failed();

   private:
    friend class AttemptThrottle;
    enum class Outcome { kNone, kSucceeded, kFailed };
    Attempt(AttemptThrottle* throttle, std::string address, std::string name)
        : throttle_(throttle), address_(std::move(address)), name_(std::move(name)) {}
    void Finish(Outcome outcome);

    AttemptThrottle* throttle_;  // null once finished
    std::string address_;
    std::string name_;
  };

  explicit AttemptThrottle(ClockPtr clock, ThrottlePolicy policy = {});
  ~AttemptThrottle();
  AttemptThrottle(const AttemptThrottle&) = delete;
  AttemptThrottle& operator=(const AttemptThrottle&) = delete;

  // Before a password is checked for `username` from client `address`: the attempt, or when it
  // must not be made, until when.
  std::expected<Attempt, Refusal> Begin(std::string_view username, std::string_view address);

  // Before anything of a request from `address` is read (its user name comes from the body): the
  // refusal Begin would give for the address alone, whatever the name, or nothing. Counts nothing
  // and admits nothing: Begin still decides.
  std::optional<Refusal> CheckAddress(std::string_view address);

  // Keys held in all three tables.
  std::size_t Size() const;

 private:
  struct Tables;

  void Finish(const Attempt& attempt, Attempt::Outcome outcome);

  ClockPtr clock_;
  ThrottlePolicy policy_;
  mutable std::mutex mutex_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace quorvel::core
