file(REMOVE_RECURSE
  "CMakeFiles/varnik.dir/src/analysis.cpp.o"
  "CMakeFiles/varnik.dir/src/analysis.cpp.o.d"
  "CMakeFiles/varnik.dir/src/arrays.cpp.o"
  "CMakeFiles/varnik.dir/src/arrays.cpp.o.d"
  "CMakeFiles/varnik.dir/src/boundary.cpp.o"
  "CMakeFiles/varnik.dir/src/boundary.cpp.o.d"
  "CMakeFiles/varnik.dir/src/brent.cpp.o"
  "CMakeFiles/varnik.dir/src/brent.cpp.o.d"
  "CMakeFiles/varnik.dir/src/driver.cpp.o"
  "CMakeFiles/varnik.dir/src/driver.cpp.o.d"
  "CMakeFiles/varnik.dir/src/eigenvalues.cpp.o"
  "CMakeFiles/varnik.dir/src/eigenvalues.cpp.o.d"
  "CMakeFiles/varnik.dir/src/exact.cpp.o"
  "CMakeFiles/varnik.dir/src/exact.cpp.o.d"
  "CMakeFiles/varnik.dir/src/init.cpp.o"
  "CMakeFiles/varnik.dir/src/init.cpp.o.d"
  "CMakeFiles/varnik.dir/src/normal.cpp.o"
  "CMakeFiles/varnik.dir/src/normal.cpp.o.d"
  "CMakeFiles/varnik.dir/src/polychoric.cpp.o"
  "CMakeFiles/varnik.dir/src/polychoric.cpp.o.d"
  "CMakeFiles/varnik.dir/src/reduced.cpp.o"
  "CMakeFiles/varnik.dir/src/reduced.cpp.o.d"
  "CMakeFiles/varnik.dir/src/signals.cpp.o"
  "CMakeFiles/varnik.dir/src/signals.cpp.o.d"
  "CMakeFiles/varnik.dir/src/simulation.cpp.o"
  "CMakeFiles/varnik.dir/src/simulation.cpp.o.d"
  "CMakeFiles/varnik.dir/src/streams.cpp.o"
  "CMakeFiles/varnik.dir/src/streams.cpp.o.d"
  "libvarnik.pdb"
  "libvarnik.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/varnik.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
