file(REMOVE_RECURSE
  "CMakeFiles/test_correlation_identity.dir/tests/native/main.cpp.o"
  "CMakeFiles/test_correlation_identity.dir/tests/native/main.cpp.o.d"
  "CMakeFiles/test_correlation_identity.dir/tests/native/test_correlation_identity.cpp.o"
  "CMakeFiles/test_correlation_identity.dir/tests/native/test_correlation_identity.cpp.o.d"
  "test_correlation_identity"
  "test_correlation_identity.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/test_correlation_identity.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
