#include <gtest/gtest.h>

#include "host/synthetic_keys.h"

namespace {

using host::SyntheticKey;

// The sessions write down what they send only while a listener reads: with no listener (no
// XInput 2, or a listener that failed) nothing piles up and nobody waits.
TEST(SyntheticKeyLedger, WritesNothingDownWhileNobodyReads) {
  host::SyntheticKeyLedger ledger;
  ledger.record({5, 50, true});
  EXPECT_EQ(ledger.recorded(), 0u);

  ledger.open(42);
  ledger.record({5, 50, true});
  ledger.close();
  ledger.record({5, 50, false});
  EXPECT_EQ(ledger.recorded(), 1u);
}

// A listener that has fallen a whole ring behind costs the session a short wait per event and no
// more; what was written down is still taken in order, and the events left out count as the
// user's.
TEST(SyntheticKeyLedger, AListenerARingBehindLosesOnlyWhatDidNotFit) {
  host::SyntheticKeyLedger ledger;
  ledger.open(42);
  for (uint32_t i = 0; i < host::SyntheticKeyLedger::kCapacity + 1; ++i)
    ledger.record({5, 8 + i % 200, i % 2 == 0});
  EXPECT_EQ(ledger.recorded(), host::SyntheticKeyLedger::kCapacity);

  EXPECT_FALSE(ledger.take({5, 9, false})) << "only the head is the next";
  EXPECT_TRUE(ledger.take({5, 8, true}));
  EXPECT_TRUE(ledger.take({5, 9, false}));
  ledger.pass(ledger.recorded());
  EXPECT_FALSE(ledger.take({5, 10, true})) << "a fence forgets the rest";
  ledger.record({7, 37, true});
  EXPECT_TRUE(ledger.take({7, 37, true}));
}

}  // namespace
