# run_jobs: the same results in the order of the jobs, however they run; the
# first failure ends the run; warnings come back.
square_plus <- function(job, shared) job^2 + shared$offset

# A multisession plan until the calling test ends: returns the plan to put
# back, for on.exit(future::plan(old), add = TRUE).
multisession <- function(workers) {
  skip_if_not_installed("future")
  future::plan(future::multisession, workers = workers)
}

test_that("jobs run here, on a cluster or as futures give the same ordered results", {
  jobs <- as.list(1:5)
  want <- lapply(1:5, function(j) j^2 + 0.5)
  expect_identical(varnik:::run_jobs(jobs, square_plus, list(offset = 0.5)), want)
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # on a cluster FUN travels by reference: base functions serve
  expect_identical(varnik:::run_jobs(as.list(1:2), rep, 2, cl = cl), lapply(1:2, rep, 2))
  # more jobs than nodes: in rounds
  expect_identical(varnik:::run_jobs(as.list(1:5), rep, 2, cl = cl), lapply(1:5, rep, 2))
  old <- multisession(2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(varnik:::run_jobs(as.list(1:3), rep, 3, cl = "future"), lapply(1:3, rep, 3))
})

test_that("a result that fails its check is an error", {
  expect_error(varnik:::run_jobs(list(1, 2), function(job, shared) job, NULL,
                                 check = function(r, job) r < 2),
               "wrong shape for job 2")
})

test_that("a worker that stops without a condition is reported in plain words", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  abort_here <- function() invokeRestart("abort")
  environment(abort_here) <- globalenv()
  expect_error(varnik:::run_jobs(list(abort_here), do.call, list(), cl = cl),
               "a worker failed: it stopped without an error condition")
  expect_identical(varnik:::run_jobs(list(1), rep, 3, cl = cl), list(c(1, 1, 1)))
  # a stopped cluster: an error at once, never a wait
  dead <- parallel::makePSOCKcluster(1)
  parallel::stopCluster(dead)
  expect_error(varnik:::run_jobs(list(1), rep, 2, cl = dead),
               "cluster node 1 \\(localhost\\) cannot be used.*Make a new cluster")
})

test_that("the first failure ends the run: a cluster and futures", {
  skip_on_cran()
  skip_on_os("windows")
  # One job fails at once; the others would sleep for a minute.  The run
  # must end in a few seconds, however the jobs run, and the sleepers must
  # be gone.
  dir <- tempfile("first")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  fail_or_sleep <- function(job, shared) {
    if (job == 1) {
      # the sleepers are at work before the failure
      deadline <- Sys.time() + 10
      while (length(list.files(shared$dir, pattern = "^sleeper")) < shared$sleepers &&
             Sys.time() < deadline) Sys.sleep(0.02)
      stop("job 1 cannot go on")
    }
    writeLines("", file.path(shared$dir, paste0("sleeper", Sys.getpid())))
    Sys.sleep(60)
    job
  }
  environment(fail_or_sleep) <- globalenv()  # travels by value to the nodes
  cl <- parallel::makePSOCKcluster(3)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- multisession(3)
  on.exit(future::plan(old), add = TRUE)
  for (how in list(list(cl = cl), list(cl = "future"))) {
    unlink(list.files(dir, full.names = TRUE))
    label <- if (is.character(how$cl)) "future" else "cluster"
    elapsed <- system.time(expect_error(
      do.call(varnik:::run_jobs, c(list(list(1, 2, 3), fail_or_sleep,
                                        list(dir = dir, sleepers = 2)), how)),
      "a worker failed: job 1 cannot go on", info = label))[["elapsed"]]
    expect_lt(elapsed, 20, label = label)
    pids <- as.integer(sub("^sleeper", "", list.files(dir, pattern = "^sleeper")))
    expect_length(pids, 2L)
    # cluster nodes and future workers stay up, their jobs returned, and
    # take the next job at once
  }
  expect_identical(varnik:::run_jobs(as.list(1:3), rep, 2, cl = cl), lapply(1:3, rep, 2))
  quick <- system.time(
    expect_identical(varnik:::run_jobs(as.list(1:3), rep, 2, cl = "future"),
                     lapply(1:3, rep, 2)))[["elapsed"]]
  expect_lt(quick, 20)
})

test_that("warnings raised in workers reach the caller, once each", {
  skip_on_os("windows")
  warn <- function(job, shared) {
    warning("job ", job, " is careful")
    warning("all are careful")
    warning("all are careful")
    job
  }
  environment(warn) <- globalenv()
  ways <- list(here = list())
  if (identical(Sys.getenv("NOT_CRAN"), "true")) {
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    ways$cluster <- list(cl = cl)
    if (requireNamespace("future", quietly = TRUE)) {
      old <- multisession(2)
      on.exit(future::plan(old), add = TRUE)
      ways$future <- list(cl = "future")
    }
  }
  for (way in names(ways)) {
    seen <- character(0)
    value <- withCallingHandlers(
      do.call(varnik:::run_jobs, c(list(list(1, 2), warn, NULL), ways[[way]])),
      warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(value, list(1, 2), info = way)
    # here the warnings are R's own, each raised; elsewhere each job's
    # distinct warnings once
    want <- if (way == "here") c("job 1 is careful", "all are careful", "all are careful",
                                 "job 2 is careful", "all are careful", "all are careful")
            else c("job 1 is careful", "all are careful", "job 2 is careful", "all are careful")
    expect_identical(seen, want, info = way)
  }
})

test_that("fn's globals travel with the futures", {
  skip_on_cran()
  skip_on_os("windows")
  old <- multisession(2)
  on.exit(future::plan(old), add = TRUE)
  # a global used by fn, and a function of the user's that fn calls
  assign(".varnik_test_scale", 2, envir = globalenv())
  assign(".varnik_test_double", function(m) m * .varnik_test_scale, envir = globalenv())
  on.exit(rm(list = c(".varnik_test_scale", ".varnik_test_double"), envir = globalenv()),
          add = TRUE)
  fn <- function(m) .varnik_test_double(m)
  environment(fn) <- globalenv()
  items <- survey[, 1:5]
  here <- parallel_analysis(items, nrep = 4, fn = fn, seed = 3, progress = FALSE)
  futures <- parallel_analysis(items, nrep = 4, fn = fn, seed = 3, progress = FALSE,
                               cl = "future")
  expect_identical(futures$simulated, here$simulated)
  # the eigenvalues of twice the polychoric matrix
  expect_equal(here$observed, 2 * eigen(polychoric(items), symmetric = TRUE)$values,
               tolerance = 1e-12)
})

test_that("the globals of a user's function are found through closures", {
  scale <- 3
  inner <- function(m) m * scale
  environment(inner) <- list2env(list(scale = scale), parent = globalenv())
  assign(".varnik_test_offset", 1, envir = globalenv())
  on.exit(rm(".varnik_test_offset", envir = globalenv()))
  outer <- function(m) inner(m) + .varnik_test_offset
  environment(outer) <- list2env(list(inner = inner), parent = globalenv())
  top <- function(m) outer(m)
  environment(top) <- list2env(list(outer = outer), parent = globalenv())
  g <- function(m) top(m) + .varnik_test_offset
  environment(g) <- globalenv()
  shared <- list(transform = varnik:::checked_fn(g, 2), other = 1:3)
  found <- varnik:::user_globals(shared)
  # g's global variable; outer's comes from its own environment, which
  # travels with it (top, and the rest, are not globals of the global
  # environment)
  expect_setequal(names(found), ".varnik_test_offset")
})

test_that("the replicates go out in one share per worker, at most 16 scheduler jobs", {
  streams <- varnik:::replicate_streams(1L, 10L)
  chunks <- varnik:::replicate_chunks(streams, 3L)
  expect_identical(vapply(chunks, ncol, 0L), c(4L, 3L, 3L))
  expect_identical(do.call(cbind, chunks), streams)
  expect_identical(varnik:::replicate_chunks(streams, 1L), list(streams))
  expect_identical(vapply(varnik:::replicate_chunks(streams, 40L), ncol, 0L), rep(1L, 10L))

  expect_identical(varnik:::share_count(structure(list(list(), list()), class = "cluster")),
                   2L)
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  expect_identical(varnik:::share_count("future"), 1L)
  future::plan(future::multicore, workers = 3)
  expect_identical(varnik:::share_count("future"), 3L)
  skip_if_not_installed("future.batchtools")
  # a scheduler's plan reports as many workers as it may queue jobs
  future::plan(future.batchtools::batchtools_slurm, workers = 100)
  expect_identical(varnik:::share_count("future"), 16L)
  withr_opt <- options(varnik.scheduler_jobs = 4)
  on.exit(options(withr_opt), add = TRUE)
  expect_identical(varnik:::share_count("future"), 4L)
  future::plan(future.batchtools::batchtools_slurm, workers = 2)
  expect_identical(varnik:::share_count("future"), 2L)
  options(varnik.scheduler_jobs = 0)
  expect_error(varnik:::share_count("future"), "varnik.scheduler_jobs")
})

test_that("only processes of this machine that are still who they were are interrupted", {
  skip_on_cran()
  me <- varnik:::process_identity()
  expect_false(varnik:::same_machine(me))  # never this process
  child <- parallel::mcparallel({
    tryCatch(Sys.sleep(30), interrupt = function(e) "interrupted")
  }, mc.set.seed = FALSE)
  on.exit(tools::pskill(child$pid, tools::SIGKILL), add = TRUE)
  who <- varnik:::process_identity(child$pid)
  expect_true(varnik:::same_machine(who))
  # another machine, a pid given again, the pid of a process in another pid
  # namespace (here another process's pid with the child's start): left alone
  cases <- list(boot = 0, start = 1, pid = ps::ps_ppid())
  for (field in names(cases)) {
    other <- who
    other[[field]] <- cases[[field]]
    expect_identical(varnik:::interrupt_processes(list(other)), 0L, info = field)
  }
  Sys.sleep(0.2)
  expect_true(isTRUE(tools::pskill(child$pid, 0L)))
  expect_identical(varnik:::interrupt_processes(list(who)), 1L)
  expect_identical(parallel::mccollect(child, wait = TRUE)[[1]], "interrupted")
})

test_that("a job whose mark a sibling claimed takes the sibling's interrupt before it returns", {
  skip_on_cran()
  skip_on_os("windows")
  # A sibling (a shell here) claims the job's mark as interrupt_marked()
  # does, holds the claim, then maybe signals and lets go; the job returns as
  # soon as its mark is claimed.  The interrupt must be taken inside the
  # job, however long the sibling holds the claim: one that came after the
  # job would end a cluster node's call without its value.  A sibling that
  # ends without letting go does not hold the job.
  res <- run_child(timeout = 60, code = r"--{
    library(varnik)
    board <- file.path(dir, "board")
    dir.create(board)
    mark <- file.path(board, paste0("job-", Sys.getpid()))
    cases <- list(slow = list(hold = 4, signal = TRUE, release = TRUE),
                  quick = list(hold = 0, signal = TRUE, release = TRUE),
                  ended = list(hold = 0.3, signal = FALSE, release = FALSE))
    out <- lapply(cases, function(case) {
      sibling <- paste0(sprintf("mv %s %s.claim-$$ && sleep %s", shQuote(mark), shQuote(mark),
                                case$hold),
                        if (case$signal) sprintf(" && kill -INT %d", Sys.getpid()),
                        if (case$release) sprintf(" && rm %s.claim-$$", shQuote(mark)))
      job <- function(job, shared) {
        system2("bash", c("-c", shQuote(sibling)), wait = FALSE)
        while (file.exists(mark)) Sys.sleep(0.001)
        "done"
      }
      got <- tryCatch(varnik:::interruptible_job(job, 1, NULL, board, "job-"),
                      interrupt = function(e) "interrupted after the job")
      # an interrupt still to come lands here
      late <- tryCatch({
        Sys.sleep(2)
        FALSE
      }, interrupt = function(e) TRUE)
      list(got = got, late = late)
    })
    saveRDS(out, file.path(dir, "result.rds"))
  }--")
  expect_true(res$finished, info = res$output)
  r <- readRDS(file.path(res$dir, "result.rds"))
  for (case in names(r)) {
    got <- r[[case]]$got
    # the job's value, or (the signal in time) the job stopped
    expect_true(identical(got$value, "done") || isTRUE(got$stopped), info = case)
    expect_false(r[[case]]$late, info = case)
  }
  expect_identical(r$slow$got$value, "done")
})

test_that("under a sequential plan an interrupt stays the user's, not a worker's failure", {
  skip_on_cran()  # signals this process
  skip_on_os("windows")
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  system2("bash", c("-c", shQuote(sprintf("sleep 0.3; kill -INT %d", Sys.getpid()))),
          wait = FALSE)
  got <- tryCatch(varnik:::run_jobs(list(1, 2), function(job, shared) {
    Sys.sleep(3)
    job
  }, NULL, cl = "future"), interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
})
