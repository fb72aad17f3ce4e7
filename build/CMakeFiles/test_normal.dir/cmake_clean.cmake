file(REMOVE_RECURSE
  "CMakeFiles/test_normal.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_normal.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_normal.dir/tests/native/test_normal.cpp.o"
  "CMakeFiles/test_normal.dir/tests/native/test_normal.cpp.o.d"
  "test_normal"
  "test_normal.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_normal.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
