# Empty dependencies file for test_correlation_identity.
# This may be replaced when dependencies are built.
