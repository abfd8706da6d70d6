// Read by clang-tidy alone: scripts/lint.sh puts it in front of every file that uses GoogleTest. Never
// compiled into a program.
//
// ASSERT_TRUE(x.has_value()) leaves the test when x is empty, so a later *x is checked. gtest spells
// that test as the bool conversion of an AssertionResult built from the condition, which the optional
// check cannot see through, and it reports every such *x. Here the boolean assertions test their
// condition directly, with the same control flow: a failed ASSERT_* still returns, a failed EXPECT_*
// still carries on (so a value used after a failed EXPECT_TRUE is still reported).
#pragma once

#include <gtest/gtest.h>

#undef GTEST_TEST_BOOLEAN_
#define GTEST_TEST_BOOLEAN_(expression, text, actual, expected, fail)                                 \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                       \
  if (expression)                                                                                     \
    ;                                                                                                 \
  else                                                                                                \
    fail(::testing::internal::GetBoolAssertionFailureMessage(::testing::AssertionResult(false), text, \
                                                             #actual, #expected)                      \
             .c_str())
