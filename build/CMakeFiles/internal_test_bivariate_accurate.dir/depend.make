# Empty dependencies file for internal_test_bivariate_accurate.
# This may be replaced when dependencies are built.
