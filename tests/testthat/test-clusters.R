# Clusters under interrupts and leftovers.  Each case runs in a child process:
# an interrupt is sent to it the way Ctrl-C would be.

test_that("an interrupted analysis leaves no result behind for the next one", {
  skip_on_cran()
  skip_on_os("windows")
  res <- run_child(interrupts = c("working-R", "working-native", "sleeping", "dozing"),
                   code = r"--{
    library(varnik)
    cl <- parallel::makePSOCKcluster(2)
    # On the workers only (the R generator computes the observed matrix here):
    # a line per pass, and a mark once they are at work.
    slow <- function(generator) local({
      dir <- dir
      mark <- paste0("working-", generator)
      master <- Sys.getpid()
      function(m) {
        if (Sys.getpid() != master) {
          cat(Sys.getpid(), "\n", file = file.path(dir, "passes"), append = TRUE)
          file.create(file.path(dir, mark))
        }
        Sys.sleep(0.25)
        m
      }
    })
    first <- later <- second <- list()
    for (generator in c("R", "native")) {
      first[[generator]] <- tryCatch(
        parallel_analysis(survey[, 1:6], nrep = 40, fn = slow(generator), cl = cl,
                          progress = FALSE, generator = generator),
        interrupt = function(e) "interrupted")
      seen <- length(readLines(file.path(dir, "passes")))
      Sys.sleep(1.5)
      later[[generator]] <- length(readLines(file.path(dir, "passes"))) - seen
      second[[generator]] <- parallel_analysis(survey[, 10:15], nrep = 12, method = "fa",
                                               cl = cl, progress = FALSE, generator = generator)
    }

    # a call of the user's own, interrupted: its value arrives during the next analysis
    foreign <- tryCatch(parallel::clusterCall(cl, function(dir) {
      file.create(file.path(dir, "sleeping"))
      Sys.sleep(2)
      "stale"
    }, dir), interrupt = function(e) "interrupted")
    third <- parallel_analysis(survey[, 1:3], nrep = 5, cl = cl, progress = FALSE)

    # a node busier than the analysis waits for: a clear error, then the cluster works
    options(varnik.node_timeout = 1)
    tryCatch(parallel::clusterCall(cl, function(dir) {
      file.create(file.path(dir, "dozing"))
      Sys.sleep(4)
      "stale"
    }, dir), interrupt = function(e) "interrupted")
    busy <- tryCatch(parallel_analysis(survey[, 1:3], nrep = 5, cl = cl, progress = FALSE),
                     error = conditionMessage)
    Sys.sleep(4)
    fourth <- parallel_analysis(survey[, 4:5], nrep = 3, cl = cl, progress = FALSE)
    saveRDS(list(first = first, later = later, second = second, foreign = foreign,
                 third = third, busy = busy, fourth = fourth), file.path(dir, "result.rds"))
  }--")
  expect_true(res$finished, info = res$output)
  r <- readRDS(file.path(res$dir, "result.rds"))
  reference <- polychoric(survey[, 10:15])
  for (generator in c("R", "native")) {
    expect_identical(r$first[[generator]], "interrupted", info = generator)
    expect_identical(r$later[[generator]], 0L, info = generator)  # the workers stopped
    second <- r$second[[generator]]
    expect_identical(second$correlation, reference, info = generator)
    expect_identical(dim(second$simulated), c(12L, 6L), info = generator)
    expect_identical(second$method, "fa", info = generator)
    expect_equal(second$observed,
                 eigen(varnik:::reduced_correlation(reference), symmetric = TRUE)$values,
                 tolerance = 1e-12, info = generator)
  }
  expect_identical(r$foreign, "interrupted")
  expect_identical(r$third$correlation, polychoric(survey[, 1:3]))
  expect_identical(dim(r$third$simulated), c(5L, 3L))
  expect_match(r$busy, "cluster nodes? .*did not answer within 1 seconds.*make a new cluster")
  expect_identical(r$fourth$correlation, polychoric(survey[, 4:5]))
})

# A cluster whose workers' own libraries lack varnik: R_LIBS, which names the
# library varnik is installed in, is left out of their environment.
cluster_without_varnik <- function(size) {
  libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = "")
  on.exit(if (is.na(libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = libs))
  cl <- parallel::makePSOCKcluster(size)
  has <- unlist(parallel::clusterCall(cl, function() nzchar(system.file(package = "varnik"))))
  if (any(has)) {
    parallel::stopCluster(cl)
    skip("the workers find varnik in their own libraries")
  }
  cl
}

test_that("workers that lack varnik are given its library, or told how to find it", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- cluster_without_varnik(2)
  on.exit(parallel::stopCluster(cl))
  pa <- parallel_analysis(survey[, 1:4], nrep = 4, cl = cl, progress = FALSE)
  expect_identical(pa$correlation, polychoric(survey[, 1:4]))
  expect_identical(dim(pa$simulated), c(4L, 4L))

  # a library that does not hold it: the message says so and gives advice that works
  other <- cluster_without_varnik(1)
  on.exit(parallel::stopCluster(other), add = TRUE)
  s <- varnik:::new_session(other)
  expect_error(varnik:::greet(s, lib = "/no/such/library"),
               paste0("varnik cannot be loaded on cluster node 1 .*there is no package called ",
                      ".*looked for in .*/no/such/library.*",
                      "parallel::clusterEvalQ\\(cl, \\.libPaths\\(c\\(\"<library>\", \\.libPaths\\(\\)\\)\\)\\)"))
  lib <- dirname(system.file(package = "varnik"))
  eval(bquote(parallel::clusterEvalQ(other, .libPaths(c(.(lib), .libPaths())))))
  expect_no_error(varnik:::greet(varnik:::new_session(other), lib = "/no/such/library"))
})

test_that("a failed analysis leaves its nodes alive and the cluster usable", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  items <- survey[, c(1, 2, 6, 7)]
  fails_on_replicates <- function(r) if (r[1, 2] < 0.2) stop("no matrix today") else r
  # Jobs that fail at once on every node: the nodes must not be interrupted
  # while they send their values.
  for (round in 1:8) for (generator in c("R", "native")) {
    expect_error(parallel_analysis(items, nrep = 4, cl = cl, progress = FALSE,
                                   generator = generator, fn = fails_on_replicates),
                 "a worker failed: no matrix today")
    pa <- parallel_analysis(items, nrep = 4, cl = cl, progress = FALSE, generator = generator)
    expect_identical(dim(pa$simulated), c(4L, 4L))
  }
})
