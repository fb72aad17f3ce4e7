# Empty dependencies file for test_likelihood.
# This may be replaced when dependencies are built.
