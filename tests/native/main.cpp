// Test main: the embedded R is started before any test runs.
#include <gtest/gtest.h>

#include "embedded_r.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  varnik_test::startR();
  const int status = RUN_ALL_TESTS();
  varnik_test::stopR();
  return status;
}
