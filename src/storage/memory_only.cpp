/*
 * Keeps a nesting depth and a refusal mark for each thread, so a scope on one thread does not
 * affect database work on another.
 */
#include "storage/memory_only.h"

namespace quorvel::storage {
namespace {

struct ScopeState {
  int depth = 0;
  bool refused = false;
};

ScopeState& State() {
  thread_local ScopeState state;
  return state;
}

}  // namespace

MemoryOnlyScope::MemoryOnlyScope() {
  // Only the outermost scope clears the mark, so nested scopes share one answer.
  if (State().depth++ == 0) State().refused = false;
}

MemoryOnlyScope::~MemoryOnlyScope() {
  if (--State().depth == 0) State().refused = false;
}

bool MemoryOnlyScope::NeededTheDatabase() const { return State().refused; }

std::optional<Error> MemoryOnlyScope::Refuse() {
  if (State().depth == 0) return std::nullopt;
  State().refused = true;
  return Error::Plain("the database is not used on the transport's thread");
}

bool MemoryOnlyScope::Refused() { return State().depth > 0 && State().refused; }

}  // namespace quorvel::storage
