# Empty dependencies file for test_exports.
# This may be replaced when dependencies are built.
