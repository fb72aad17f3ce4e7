file(REMOVE_RECURSE
  "CMakeFiles/test_brent.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_brent.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_brent.dir/tests/native/test_brent.cpp.o"
  "CMakeFiles/test_brent.dir/tests/native/test_brent.cpp.o.d"
  "test_brent"
  "test_brent.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_brent.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
