# Empty compiler generated dependencies file for internal_test_exp_binding.
# This may be replaced when dependencies are built.
