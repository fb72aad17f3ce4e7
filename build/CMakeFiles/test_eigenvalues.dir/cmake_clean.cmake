file(REMOVE_RECURSE
  "CMakeFiles/test_eigenvalues.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_eigenvalues.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_eigenvalues.dir/tests/native/test_eigenvalues.cpp.o"
  "CMakeFiles/test_eigenvalues.dir/tests/native/test_eigenvalues.cpp.o.d"
  "test_eigenvalues"
  "test_eigenvalues.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_eigenvalues.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
