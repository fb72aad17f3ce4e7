# Empty dependencies file for test_eigenvalues.
# This may be replaced when dependencies are built.
