library(testthat)
library(varnik)

test_check("varnik")
