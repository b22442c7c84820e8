#include "synthetic_keys.h"

#include <chrono>
#include <thread>

namespace host {
namespace {

// How long a session waits for a listener that has fallen a whole ring behind. It sends every
// event with a round trip, so the listener has all of them at once; only a listener thread that
// does not run for this long is that far behind.
constexpr int kFullWaitMs = 50;

}  // namespace

void SyntheticKeyLedger::open(uint64_t fence_target) {
  read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
  fence_target_.store(fence_target, std::memory_order_release);
}

void SyntheticKeyLedger::close() { fence_target_.store(0, std::memory_order_release); }

bool SyntheticKeyLedger::take(const SyntheticKey& key) {
  const uint64_t at = read_.load(std::memory_order_relaxed);
  if (at == written_.load(std::memory_order_acquire)) return false;
  if (!(ring_[at % kCapacity] == key)) return false;
  read_.store(at + 1, std::memory_order_release);
  return true;
}

void SyntheticKeyLedger::pass(uint64_t count) {
  const uint64_t at = read_.load(std::memory_order_relaxed);
  if (count > at && count <= written_.load(std::memory_order_acquire))
    read_.store(count, std::memory_order_release);
}

void SyntheticKeyLedger::record(const SyntheticKey& key) {
  if (fence_target() == 0) return;
  const uint64_t at = written_.load(std::memory_order_relaxed);
  for (int waited = 0; at - read_.load(std::memory_order_acquire) >= kCapacity; ++waited) {
    if (waited == kFullWaitMs) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ring_[at % kCapacity] = key;
  written_.store(at + 1, std::memory_order_release);
}

}  // namespace host
