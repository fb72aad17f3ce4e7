file(REMOVE_RECURSE
  "CMakeFiles/test_boundary.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_boundary.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_boundary.dir/tests/native/test_boundary.cpp.o"
  "CMakeFiles/test_boundary.dir/tests/native/test_boundary.cpp.o.d"
  "test_boundary"
  "test_boundary.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_boundary.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
