# Empty dependencies file for internal_test_exact.
# This may be replaced when dependencies are built.
