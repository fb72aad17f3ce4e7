file(REMOVE_RECURSE
  "CMakeFiles/test_arrays.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_arrays.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_arrays.dir/tests/native/test_arrays.cpp.o"
  "CMakeFiles/test_arrays.dir/tests/native/test_arrays.cpp.o.d"
  "test_arrays"
  "test_arrays.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_arrays.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
