
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-cli/src/analysis.cpp" "CMakeFiles/internal_test_pool.dir/src/analysis.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/analysis.cpp.o.d"
  "/work/wt-cli/src/arrays.cpp" "CMakeFiles/internal_test_pool.dir/src/arrays.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/arrays.cpp.o.d"
  "/work/wt-cli/src/boundary.cpp" "CMakeFiles/internal_test_pool.dir/src/boundary.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/boundary.cpp.o.d"
  "/work/wt-cli/src/brent.cpp" "CMakeFiles/internal_test_pool.dir/src/brent.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/brent.cpp.o.d"
  "/work/wt-cli/src/driver.cpp" "CMakeFiles/internal_test_pool.dir/src/driver.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/driver.cpp.o.d"
  "/work/wt-cli/src/eigenvalues.cpp" "CMakeFiles/internal_test_pool.dir/src/eigenvalues.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/eigenvalues.cpp.o.d"
  "/work/wt-cli/src/exact.cpp" "CMakeFiles/internal_test_pool.dir/src/exact.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/exact.cpp.o.d"
  "/work/wt-cli/src/init.cpp" "CMakeFiles/internal_test_pool.dir/src/init.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/init.cpp.o.d"
  "/work/wt-cli/src/normal.cpp" "CMakeFiles/internal_test_pool.dir/src/normal.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/normal.cpp.o.d"
  "/work/wt-cli/src/polychoric.cpp" "CMakeFiles/internal_test_pool.dir/src/polychoric.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/polychoric.cpp.o.d"
  "/work/wt-cli/src/reduced.cpp" "CMakeFiles/internal_test_pool.dir/src/reduced.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/reduced.cpp.o.d"
  "/work/wt-cli/src/signals.cpp" "CMakeFiles/internal_test_pool.dir/src/signals.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/signals.cpp.o.d"
  "/work/wt-cli/src/simulation.cpp" "CMakeFiles/internal_test_pool.dir/src/simulation.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/simulation.cpp.o.d"
  "/work/wt-cli/src/streams.cpp" "CMakeFiles/internal_test_pool.dir/src/streams.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/src/streams.cpp.o.d"
  "/work/wt-cli/tests/native/internal/test_pool.cpp" "CMakeFiles/internal_test_pool.dir/tests/native/internal/test_pool.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/tests/native/internal/test_pool.cpp.o.d"
  "/work/wt-cli/tests/native/main.cpp" "CMakeFiles/internal_test_pool.dir/tests/native/main.cpp.o" "gcc" "CMakeFiles/internal_test_pool.dir/tests/native/main.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
