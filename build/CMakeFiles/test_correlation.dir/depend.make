# Empty dependencies file for test_correlation.
# This may be replaced when dependencies are built.
