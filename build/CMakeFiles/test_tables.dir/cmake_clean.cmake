file(REMOVE_RECURSE
  "CMakeFiles/test_tables.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_tables.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_tables.dir/tests/native/test_tables.cpp.o"
  "CMakeFiles/test_tables.dir/tests/native/test_tables.cpp.o.d"
  "test_tables"
  "test_tables.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_tables.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
