# Workers under interrupts and leftovers.  Each case runs in a child process,
# which is sent SIGINT as a user pressing Ctrl-C would, by a watcher that it
# starts itself: once a file appears, the watcher waits, notes the time and
# sends the interrupt.  The child then goes on with the same workers.

# R code for the child: interrupt_when(file, delay) starts the watcher;
# sent_at(file) is when it sent the interrupt.
watcher_code <- r"--{
  interrupt_when <- function(mark, delay = 0, sent = file.path(dir, "sent")) {
    unlink(sent)
    script <- sprintf(paste("while [ ! -e %s ]; do sleep 0.01; done; sleep %s;",
                            "date +%%s.%%N > %s.tmp; mv %s.tmp %s; kill -INT %d"),
                      shQuote(mark), delay, shQuote(sent), shQuote(sent), shQuote(sent),
                      Sys.getpid())
    system2("bash", c("-c", shQuote(script)), wait = FALSE)
  }
  sent_at <- function(sent = file.path(dir, "sent")) {
    deadline <- Sys.time() + 5
    while (!file.exists(sent) && Sys.time() < deadline) Sys.sleep(0.01)
    as.numeric(readLines(sent))
  }
  now <- function() as.numeric(Sys.time())
}--"

test_that("an interrupted analysis stops its workers at once and leaves nothing behind", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  res <- run_child(timeout = 150, code = c(watcher_code, r"--{
    library(varnik)
    cl <- parallel::makePSOCKcluster(2)
    future::plan(future::multisession, workers = 2)
    # On the workers only: a line per pass, and a mark once they are at work.
    # Its environment travels with it to the nodes.
    slow <- local({
      dir <- dir
      master <- Sys.getpid()
      function(m) {
        if (Sys.getpid() != master) {
          cat(Sys.getpid(), "\n", file = file.path(dir, "passes"), append = TRUE)
          file.create(file.path(dir, "working"))
        }
        Sys.sleep(0.25)
        m
      }
    })
    # The same on this process's main thread, where fn runs beside the
    # threads: a mark once the replicates are reached.
    slow_here <- local({
      dir <- dir
      calls <- 0
      function(m) {
        calls <<- calls + 1
        if (calls > 1) {
          cat(Sys.getpid(), "\n", file = file.path(dir, "passes"), append = TRUE)
          file.create(file.path(dir, "working"))
        }
        Sys.sleep(0.25)
        m
      }
    })
    passes <- function() {
      f <- file.path(dir, "passes")
      if (file.exists(f)) length(readLines(f)) else 0L
    }
    # Workers on this machine are not used (the analysis runs here, fn on
    # this process's main thread); the ways marked remote take them for
    # workers elsewhere, which get shares.
    here <- varnik:::workers_here
    as_remote <- function(remote) utils::assignInNamespace(
      "workers_here", if (remote) function(cl) NA_integer_ else here, "varnik")
    ways <- list(threads = list(cores = 2), cluster = list(cl = cl), future = list(cl = "future"),
                 native = list(cl = cl, generator = "native"),
                 remote_cluster = list(cl = cl), remote_future = list(cl = "future"),
                 remote_native = list(cl = cl, generator = "native"))
    out <- list()
    for (way in names(ways)) {
      as_remote(startsWith(way, "remote"))
      unlink(file.path(dir, "working"))
      interrupt_when(file.path(dir, "working"), 0.3)
      first <- tryCatch(
        do.call(parallel_analysis, c(list(survey[, 1:6], nrep = 40,
                                          fn = if (startsWith(way, "remote")) slow else slow_here,
                                          progress = FALSE), ways[[way]])),
        interrupt = function(e) now())
      latency <- if (is.numeric(first)) first - sent_at() else NA
      seen <- passes()
      Sys.sleep(0.75)  # a worker still at work adds a pass every 0.25 s
      later <- passes() - seen
      start <- now()
      second <- do.call(parallel_analysis, c(list(survey[, 10:15], nrep = 12, method = "fa",
                                                  progress = FALSE), ways[[way]]))
      out[[way]] <- list(latency = latency, later = later, second = second,
                         next_seconds = now() - start)
    }

    # a call of the user's own, interrupted: its value arrives during the next
    # analysis, which drops it and waits for the node as long as it is busy
    # (nodes elsewhere; an analysis leaves nodes on this machine untouched)
    as_remote(TRUE)
    interrupt_when(file.path(dir, "sleeping"), 0.2)
    foreign <- tryCatch(parallel::clusterCall(cl, function(dir) {
      file.create(file.path(dir, "sleeping"))
      Sys.sleep(2)
      "stale"
    }, dir), interrupt = function(e) "interrupted")
    third <- parallel_analysis(survey[, 1:3], nrep = 5, cl = cl, progress = FALSE)
    fresh <- parallel::clusterCall(cl, function() "fresh")
    saveRDS(list(out = out, foreign = foreign, third = third, fresh = fresh),
            file.path(dir, "result.rds"))
    parallel::stopCluster(cl)
  }--"))
  expect_true(res$finished, info = res$output)
  r <- readRDS(file.path(res$dir, "result.rds"))
  reference <- polychoric(survey[, 10:15])
  for (way in names(r$out)) {
    o <- r$out[[way]]
    expect_true(is.numeric(o$latency) && o$latency < 5, info = way)  # interrupted, promptly
    expect_identical(o$later, 0L, info = way)  # the workers stopped
    expect_lt(o$next_seconds, 20, label = way)  # the next analysis is not held up
    expect_identical(o$second$correlation, reference, info = way)
    expect_identical(dim(o$second$simulated), c(12L, 6L), info = way)
    expect_equal(o$second$observed,
                 eigen(reduced_correlation(reference), symmetric = TRUE)$values,
                 tolerance = 1e-12, info = way)
  }
  expect_identical(r$foreign, "interrupted")
  expect_identical(r$third$correlation, polychoric(survey[, 1:3]))
  expect_identical(dim(r$third$simulated), c(5L, 3L))
  expect_identical(r$fresh, list("fresh", "fresh"))
})

test_that("an interrupt while the data go out to a cluster never leaves it hanging", {
  skip_on_cran()
  skip_on_os("windows")
  # 48 MB of shared data take a while to reach the nodes; the interrupt comes
  # at several points of that.  Afterwards the same cluster either runs jobs
  # and answers a plain clusterCall(), or, when the interrupt cut a message
  # in half, says at once that it cannot be used: never a wait.
  res <- run_child(timeout = 150, code = c(watcher_code, r"--{
    library(varnik)
    cl <- parallel::makePSOCKcluster(2)
    big <- runif(6e6)
    out <- list()
    for (delay in c(0.02, 0.08, 0.15, 0.3, 0.6)) {
      mark <- file.path(dir, paste0("go", delay))
      interrupt_when(mark, delay)
      file.create(mark)
      cut <- NULL
      first <- withCallingHandlers(
        tryCatch(varnik:::run_jobs(list(1, 2), function(job, shared) length(shared), big,
                                   cl = cl),
                 interrupt = function(e) now()),
        warning = function(w) {
          cut <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        })
      latency <- if (is.numeric(first) && length(first) == 1) first - sent_at() else NA
      start <- now()
      again <- tryCatch(varnik:::run_jobs(list(3, 4), function(job, shared) job + length(shared),
                                          1:10, cl = cl),
                        error = conditionMessage)
      fresh <- tryCatch(parallel::clusterCall(cl, function() "fresh"), error = conditionMessage)
      out[[as.character(delay)]] <- list(latency = latency, cut = cut, again = again,
                                         fresh = fresh, seconds = now() - start)
      if (!is.null(cut)) {
        try(parallel::stopCluster(cl), silent = TRUE)
        cl <- parallel::makePSOCKcluster(2)
      }
    }
    saveRDS(out, file.path(dir, "result.rds"))
    parallel::stopCluster(cl)
  }--"))
  expect_true(res$finished, info = res$output)
  r <- readRDS(file.path(res$dir, "result.rds"))
  for (delay in names(r)) {
    o <- r[[delay]]
    if (!is.na(o$latency)) expect_lt(o$latency, 5, label = delay)
    expect_lt(o$seconds, 10, label = delay)
    if (is.null(o$cut)) {
      expect_identical(o$again, list(13, 14), info = delay)
      expect_identical(o$fresh, list("fresh", "fresh"), info = delay)
    } else {
      expect_match(o$cut, "cluster node [12] .*interrupted in the middle of a message.*Make a new cluster",
                   info = delay)
      expect_match(o$again, "cluster node [12] \\(localhost\\) cannot be used.*Make a new cluster",
                   info = delay)
      expect_true(is.character(o$fresh), info = delay)  # parallel's own error, at once
    }
  }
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
  hello <- varnik:::settle_node(other, 1L, lib = "/no/such/library")
  expect_error(varnik:::check_loaded(list(hello), "/no/such/library"),
               paste0("varnik cannot be loaded on cluster node 1 .*there is no package called ",
                      ".*looked for in .*/no/such/library.*",
                      "parallel::clusterEvalQ\\(cl, \\.libPaths\\(c\\(\"<library>\", \\.libPaths\\(\\)\\)\\)\\)"))
  lib <- dirname(system.file(package = "varnik"))
  eval(bquote(parallel::clusterEvalQ(other, .libPaths(c(.(lib), .libPaths())))))
  hello <- varnik:::settle_node(other, 1L, lib = "/no/such/library")
  expect_identical(hello$problem, "")
})

test_that("a failed analysis leaves its nodes alive and the cluster usable", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # Nodes on this machine are left alone (the analysis runs here): taken
  # for nodes elsewhere, they get shares.
  here <- varnik:::workers_here
  utils::assignInNamespace("workers_here", function(cl) NA_integer_, "varnik")
  on.exit(utils::assignInNamespace("workers_here", here, "varnik"), add = TRUE)
  items <- survey[, c(1, 2, 6, 7)]
  fails_on_replicates <- function(r) if (r[1, 2] < 0.2) stop("no matrix today") else r
  # Jobs that fail at once on every node, each interrupting the other: no
  # node may be interrupted while it sends its value.  The failure names
  # the node, its host and the process.
  for (round in 1:8) for (generator in c("R", "native")) {
    expect_error(parallel_analysis(items, nrep = 4, cl = cl, progress = FALSE,
                                   generator = generator, fn = fails_on_replicates),
                 paste0("a worker failed: no matrix today \\(cluster node [12] \\([^)]+\\), ",
                        "process [0-9]+ on "))
    pa <- parallel_analysis(items, nrep = 4, cl = cl, progress = FALSE, generator = generator)
    expect_identical(dim(pa$simulated), c(4L, 4L))
  }
  expect_identical(parallel::clusterCall(cl, function() "fresh"), list("fresh", "fresh"))
})

test_that("values of earlier calls, whose readers were interrupted, are dropped", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl))
  # Two values of calls whose reader was interrupted wait on the node's
  # connection; settling it reads and drops both.
  hello <- varnik:::settle_node(cl, 1L)
  expect_identical(hello$dropped, 0L)
  leave_value <- function(value) {
    # a call whose reader is interrupted while the node still computes it
    system2("bash", c("-c", shQuote(sprintf("sleep 0.2; kill -INT %d", Sys.getpid()))), wait = FALSE)
    tryCatch(parallel::clusterCall(cl, function(value) {
      Sys.sleep(1)
      value
    }, value), interrupt = function(e) NULL)
  }
  leave_value("stale one")
  leave_value("stale two")
  hello <- varnik:::settle_node(cl, 1L)
  expect_identical(hello$dropped, 2L)
  expect_identical(varnik:::run_jobs(list(1), rep, 2, cl = cl), list(c(1, 1)))
  expect_identical(parallel::clusterCall(cl, function() "fresh"), list("fresh"))
})

test_that("a cluster or a plan all on this machine is left untouched: the analysis runs here", {
  # Nodes without connections: any use of them would fail.
  fake <- structure(lapply(1:3, function(i) structure(list(con = NULL, host = "localhost",
                                                           rank = i), class = "SOCK0node")),
                    class = c("SOCKcluster", "cluster"))
  expect_identical(varnik:::workers_here(fake), 3L)
  here <- parallel_analysis(survey[, 1:6], nrep = 9, seed = 4, method = c("pc", "efa"),
                            cores = 3, progress = FALSE)
  a <- parallel_analysis(survey[, 1:6], nrep = 9, seed = 4, method = c("pc", "efa"), cl = fake,
                         progress = FALSE)
  expect_identical(a$simulated, here$simulated)
  expect_identical(a$correlation, here$correlation)
  # so do the other retention criteria
  crit <- function(...) retention_criteria(survey[, 1:6], criteria = c("pa", "rpa", "cd"),
                                           nrep = 5, samples = 5, seed = 2, progress = FALSE, ...)
  on_fake <- crit(cl = fake)
  threaded <- crit(cores = 3)
  for (k in c("rpa", "cd", "eigenvalues")) expect_identical(on_fake[[k]], threaded[[k]], info = k)
  expect_identical(on_fake$pa$simulated, threaded$pa$simulated)
  # one node elsewhere: the cluster is used (and these nodes fail, named)
  remote <- fake
  remote[[2]]$host <- "node7.example.org"
  expect_true(is.na(varnik:::workers_here(remote)))
  expect_error(parallel_analysis(survey[, 1:6], nrep = 9, cl = remote, progress = FALSE),
               "cluster node 1 \\(.*\\) cannot be used")
  skip_if_not_installed("future")
  # A plan on this machine: no future is made.
  old <- future::plan(future::multicore, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  real <- asNamespace("future")$future
  utils::assignInNamespace("future", function(...) stop("a future was made"), "future")
  on.exit(utils::assignInNamespace("future", real, "future"), add = TRUE)
  workers <- future::nbrOfWorkers()
  expect_identical(varnik:::workers_here("future"), as.integer(workers))
  b <- parallel_analysis(survey[, 1:6], nrep = 9, seed = 4, method = c("pc", "efa"),
                         cl = "future", progress = FALSE)
  expect_identical(b$simulated, here$simulated)
  # a sequential plan: this process, on the cores it may use
  future::plan(future::sequential)
  expect_identical(varnik:::workers_here("future"),
                   min(varnik:::thread_count(sharing = 1L), varnik:::thread_count(machine = TRUE)))
})

test_that("without /proc, workers on this machine are still interrupted, through ps", {
  skip_on_cran()
  skip_on_os("windows")
  # Every R function that could read /proc fails on it, here and on the
  # nodes, as on a system that has none; the nodes are taken for workers
  # elsewhere (as in a cluster that spans machines), so that they get shares.
  res <- run_child(timeout = 150, code = c(watcher_code, r"--{
    library(varnik)
    no_proc <- function() {
      for (f in c("readLines", "file", "file.exists", "Sys.readlink", "readBin", "list.files"))
        suppressMessages(trace(f, where = baseenv(), print = FALSE, tracer = quote({
          paths <- as.character(unlist(Filter(is.character, as.list(environment()))))
          if (any(startsWith(paths, "/proc"))) {
            # called by varnik's own code (other packages may look)
            at <- which(vapply(sys.frames(), identical, NA, environment()))
            caller <- if (length(at) > 0) sys.parents()[at[1]] else 0L
            if (caller > 0 && identical(topenv(sys.frame(caller)), asNamespace("varnik")))
              stop("no /proc on this system")
          }
        })))
    }
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, no_proc)
    no_proc()
    as_varnik <- function() readLines("/proc/self/stat", n = 1)
    environment(as_varnik) <- asNamespace("varnik")
    proc_refused <- inherits(try(as_varnik(), silent = TRUE), "try-error")
    utils::assignInNamespace("workers_here", function(cl) NA_integer_, "varnik")
    slow <- local({
      dir <- dir
      master <- Sys.getpid()
      function(m) {
        if (Sys.getpid() != master) {  # on the nodes
          cat(Sys.getpid(), "\n", file = file.path(dir, "passes"), append = TRUE)
          file.create(file.path(dir, "working"))
        }
        Sys.sleep(0.25)
        m
      }
    })
    passes <- function() length(readLines(file.path(dir, "passes")))
    interrupt_when(file.path(dir, "working"), 0.3)
    warned <- character(0)
    first <- withCallingHandlers(
      tryCatch(parallel_analysis(survey[, 1:6], nrep = 40, fn = slow, cl = cl,
                                 progress = FALSE), interrupt = function(e) now()),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    latency <- first - sent_at()
    seen <- passes()
    Sys.sleep(0.75)  # a node still at work adds a pass every 0.25 s
    later <- passes() - seen
    second <- parallel_analysis(survey[, 1:6], nrep = 6, seed = 3, cl = cl, progress = FALSE)
    saveRDS(list(proc_refused = proc_refused, latency = latency, later = later, warned = warned,
                 second = second), file.path(dir, "result.rds"))
    parallel::stopCluster(cl)
  }--"))
  expect_true(res$finished, info = res$output)
  r <- readRDS(file.path(res$dir, "result.rds"))
  expect_true(r$proc_refused)
  expect_lt(r$latency, 5)
  expect_identical(r$later, 0L)  # the nodes were interrupted
  expect_length(r$warned, 0)  # none "cannot be interrupted from here"
  expect_identical(r$second$simulated,
                   parallel_analysis(survey[, 1:6], nrep = 6, seed = 3, progress = FALSE)$simulated)
})
