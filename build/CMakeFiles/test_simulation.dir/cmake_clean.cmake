file(REMOVE_RECURSE
  "CMakeFiles/test_simulation.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_simulation.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_simulation.dir/tests/native/test_simulation.cpp.o"
  "CMakeFiles/test_simulation.dir/tests/native/test_simulation.cpp.o.d"
  "test_simulation"
  "test_simulation.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_simulation.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
