// Test main: R is embedded first, because NA_INTEGER only holds its value
// once R is initialised, and R_isort and Rf_qnorm5 are R's own.
#include <cstdlib>

#include <gtest/gtest.h>

#include <Rembedded.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("R_HOME", VARNIK_R_HOME, 0);
  char name[] = "R", vanilla[] = "--vanilla", silent[] = "--silent", noEcho[] = "--no-echo";
  char* rArgs[] = {name, vanilla, silent, noEcho};
  Rf_initEmbeddedR(4, rArgs);
  const int status = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return status;
}
