# Empty dependencies file for test_brent.
# This may be replaced when dependencies are built.
