# Empty dependencies file for internal_test_category_draw.
# This may be replaced when dependencies are built.
