# Empty dependencies file for test_tables.
# This may be replaced when dependencies are built.
