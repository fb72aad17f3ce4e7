# Empty dependencies file for internal_test_pool.
# This may be replaced when dependencies are built.
