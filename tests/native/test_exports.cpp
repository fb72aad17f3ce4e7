// The shared object exports exactly the 25 routines of the boundary.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

TEST(Exports, ExactlyTheTwentyFiveRoutines) {
  const std::set<std::string> expected = {
      "nc",          "ndf",        "sgn",          "f",        "N",           "Ngen",
      "unique",      "bin",        "tabulate",     "colcuts",  "rowcuts",     "function",
      "Brent_fmin",  "correlation", "probabilities", "simulatedBin", "simulatedMulti",
      "eigenvalues", "Cpolychoric", "sum",        "vecplus",  "copy",        "copydoub",
      "getColumn",   "max_array"};
  ASSERT_EQ(expected.size(), 25u);
  const std::string command = std::string("nm -D --defined-only '") + VARNIK_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    char address[256], kind[16], name[2048];
    if (sscanf(line, "%255s %15s %2047s", address, kind, name) == 3) found.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(found, expected);
}
