# Empty dependencies file for internal_test_unique_memory.
# This may be replaced when dependencies are built.
