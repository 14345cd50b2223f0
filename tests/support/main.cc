/*
 * Enters the sandbox, then lets GoogleTest read its flags and run.
 */
#include <gtest/gtest.h>

#include "support/sandbox.h"

int main(int argc, char** argv) {
  dorlane::testing::enter_sandbox(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
