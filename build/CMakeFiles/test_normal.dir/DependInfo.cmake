
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-cli/tests/native/main.cpp" "CMakeFiles/test_normal.dir/tests/native/main.cpp.o" "gcc" "CMakeFiles/test_normal.dir/tests/native/main.cpp.o.d"
  "/work/wt-cli/tests/native/test_normal.cpp" "CMakeFiles/test_normal.dir/tests/native/test_normal.cpp.o" "gcc" "CMakeFiles/test_normal.dir/tests/native/test_normal.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-cli/build/CMakeFiles/varnik.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
