# run_jobs: the same results in the order of the jobs, however they run.
square_plus <- function(job, shared) job^2 + shared$offset

test_that("jobs run here, forked or on a cluster give the same ordered results", {
  skip_on_cran()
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

test_that("a worker that stops without a condition is reported in plain words", {
  skip_on_cran()
  skip_on_os("windows")
  abort <- function(job, shared) invokeRestart("abort")
  expect_error(varnik:::run_jobs(list(1, 2), abort, NULL, cores = 2),
               "a worker failed: it stopped without an error condition")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # on a cluster FUN travels by reference: base functions serve
  expect_identical(varnik:::run_jobs(as.list(1:5), rep, 2, cl = cl),
                   lapply(1:5, rep, 2))
  abort_here <- function() invokeRestart("abort")
  environment(abort_here) <- globalenv()
  expect_error(varnik:::run_jobs(list(abort_here), do.call, list(), cl = cl),
               "a worker failed: it stopped without an error condition")
  expect_identical(varnik:::run_jobs(list(1), rep, 3, cl = cl), list(c(1, 1, 1)))
  # a stopped cluster
  dead <- parallel::makePSOCKcluster(1)
  parallel::stopCluster(dead)
  expect_error(varnik:::run_jobs(list(1), rep, 2, cl = dead),
               "cluster node 1 cannot be reached.*Make a new cluster")
})

test_that("an abandoned analysis says which nodes elsewhere are still busy", {
  s <- varnik:::new_session(list(list(), list(), list()))
  s$waiting <- c(1L, 0L, 2L)
  s$host <- c("elsewhere.invalid", "elsewhere.invalid", NA)
  s$pid <- c(123L, 124L, NA)  # node 3 never answered: busy with other work
  expect_warning(varnik:::abandon(s),
                 "^cluster node 1 \\(elsewhere.invalid\\) cannot be interrupted from here")
  s$waiting <- c(0L, 0L, 2L)
  expect_silent(varnik:::abandon(s))
})

test_that("a forked worker that dies without a result is an error that says so", {
  skip_on_cran()
  skip_on_os("windows")
  die <- function(job, shared) {
    if (job == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
    job
  }
  expect_error(varnik:::run_jobs(list(1, 2), die, NULL, cores = 2),
               "a worker ended without a result \\(killed, or out of memory\\?\\)")
})

test_that("forked workers compute while this process runs meanwhile, and end when it fails", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("workers")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  wait_for <- function(ready, seconds = 10) {
    deadline <- proc.time()[[3]] + seconds
    while (!ready() && proc.time()[[3]] < deadline) Sys.sleep(0.02)
    ready()
  }
  started <- function() list.files(dir, pattern = "^pid")
  # Each worker says it runs, then waits for this process to say "go" from
  # meanwhile: that can only happen when the two run at once.
  job_fn <- function(job, shared) {
    writeLines("", file.path(shared, paste0("pid", Sys.getpid())))
    wait_for(function() file.exists(file.path(shared, "go")))
  }
  saw_workers <- NA
  go <- function() {
    saw_workers <<- wait_for(function() length(started()) == 2L)
    writeLines("", file.path(dir, "go"))
  }
  expect_identical(varnik:::run_jobs(list(1, 2), job_fn, dir, cores = 2, meanwhile = go),
                   list(TRUE, TRUE))
  expect_true(saw_workers)

  # When meanwhile fails, the workers (here asleep for a minute) are ended
  # at once, and the failure is the error.
  unlink(file.path(dir, c("go", started())))
  sleeper <- function(job, shared) {
    writeLines("", file.path(shared, paste0("pid", Sys.getpid())))
    Sys.sleep(60)
  }
  fail <- function() {
    wait_for(function() length(started()) == 2L)
    stop("the observed pass failed")
  }
  elapsed <- system.time(
    expect_error(varnik:::run_jobs(list(1, 2), sleeper, dir, cores = 2, meanwhile = fail),
                 "the observed pass failed"))[["elapsed"]]
  expect_lt(elapsed, 20)
  pids <- as.integer(sub("^pid", "", started()))
  expect_length(pids, 2L)
  expect_true(wait_for(function() !any(tools::pskill(pids, 0L)), 5))
})
