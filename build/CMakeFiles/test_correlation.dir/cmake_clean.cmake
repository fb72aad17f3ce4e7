file(REMOVE_RECURSE
  "CMakeFiles/test_correlation.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_correlation.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_correlation.dir/tests/native/test_correlation.cpp.o"
  "CMakeFiles/test_correlation.dir/tests/native/test_correlation.cpp.o.d"
  "test_correlation"
  "test_correlation.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_correlation.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
