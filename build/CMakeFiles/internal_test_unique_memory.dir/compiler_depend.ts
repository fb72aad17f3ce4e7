# CMAKE generated file: DO NOT EDIT!
# Timestamp file for compiler generated dependencies management for internal_test_unique_memory.
