# Empty dependencies file for internal_test_pair_tables.
# This may be replaced when dependencies are built.
