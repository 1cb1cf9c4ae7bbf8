// Operator passwords: bcrypt hashes at cost 10, written with the "$2a$" prefix that stored hashes
// of earlier releases carry; "$2a$", "$2b$" and "$2y$" hashes are all accepted.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel::core {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password; longer ones are refused, never truncated.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Lets at most `slots` callers through at a time; the others wait their turn, without spinning.
class WorkGate {
 public:
  explicit WorkGate(int slots) : free_(slots < 1 ? 1 : slots), slots_(free_) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;
  ~WorkGate() = default;

  // A slot, held until destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class WorkGate;
    explicit Pass(WorkGate* gate) : gate_(gate) {}
    WorkGate* gate_;
  };

  // Waits for a free slot.
  [[nodiscard]] Pass Enter();
  int Slots() const { return slots_; }
  // Callers waiting in Enter.
  int Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
  int waiting_ = 0;
  const int slots_;
};

// The gate every bcrypt computation of HashPassword and CheckPassword passes: one slot per two
// cores (at least one), so that a flood of logins queues here and leaves at least half of the
// processor time to seat requests.
WorkGate& BcryptGate();

// The bcrypt hash of `password`. An empty password is the plain error "password cannot be empty";
// any other failure (a password longer than 72 bytes included) is `internal_server_error`
// "password storage failed" with the reason as its cause.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the stored bcrypt `hash`. A password longer than 72 bytes never
// matches, and neither does a hash of another kind.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace quorvel::core
