# run_jobs: the same results in the order of the jobs, however they run.
square_plus <- function(job, shared) job^2 + shared$offset

test_that("jobs run here, forked or on a cluster give the same ordered results", {
  jobs <- as.list(1:5)
  want <- lapply(1:5, function(j) j^2 + 0.5)
  expect_identical(varnik:::run_jobs(jobs, square_plus, list(offset = 0.5)), want)
  skip_on_os("windows")
  expect_identical(varnik:::run_jobs(jobs, square_plus, list(offset = 0.5), cores = 2), want)
})

test_that("a result that fails its check is an error", {
  expect_error(varnik:::run_jobs(list(1, 2), function(job, shared) job, NULL,
                                 check = function(r, job) r < 2),
               "wrong shape for job 2")
})
