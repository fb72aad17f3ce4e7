# Empty dependencies file for varnik.
# This may be replaced when dependencies are built.
