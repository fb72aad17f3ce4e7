file(REMOVE_RECURSE
  "CMakeFiles/test_exports.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_exports.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_exports.dir/tests/native/test_exports.cpp.o"
  "CMakeFiles/test_exports.dir/tests/native/test_exports.cpp.o.d"
  "test_exports"
  "test_exports.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_exports.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
