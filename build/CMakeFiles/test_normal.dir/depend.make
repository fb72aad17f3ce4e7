# Empty dependencies file for test_normal.
# This may be replaced when dependencies are built.
