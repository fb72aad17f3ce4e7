// The shared object exports the 25 routines of the boundary and R_init_varnik,
// and no other name of its own.
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

TEST(Exports, TheTwentyFiveRoutinesAndTheInitialisation) {
  const std::set<std::string> expected = {
      "nc",          "ndf",         "sgn",           "f",            "N",
      "Ngen",        "unique",      "bin",           "tabulate",     "colcuts",
      "rowcuts",     "function",    "Brent_fmin",    "correlation",  "probabilities",
      "simulatedBin", "simulatedMulti", "eigenvalues", "Cpolychoric", "sum",
      "vecplus",     "copy",        "copydoub",      "getColumn",    "max_array",
      "R_init_varnik"};
  ASSERT_EQ(expected.size(), 26u);
  // Names in namespace std (and their vtables, type information and guard
  // variables) come from the C++ library's templates, which it declares
  // visible; the type information of function types, from the sanitizer
  // build's check of indirect calls.  They must be weak or unique: merged
  // with any other copy.
  const std::regex stdSymbol("^(_Z(T[VIS]|GV)?Z?N?K?St|_ZT[IS]F).*");
  const std::string command = std::string("nm -D --defined-only '") + VARNIK_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    char address[256], kind[16], name[2048];
    if (sscanf(line, "%255s %15s %2047s", address, kind, name) != 3) continue;
    if (std::regex_match(name, stdSymbol)) {
      EXPECT_TRUE(std::string("WVu").find(kind[0]) != std::string::npos && kind[1] == '\0')
          << name << " has kind " << kind;
    } else {
      EXPECT_STREQ(kind, "T") << name;
      found.insert(name);
    }
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(found, expected);
}
