# Random interrupts of analyses on a future plan(multisession) and on a
# local PSOCK cluster, each followed by an analysis that must come out
# right on the same plan or cluster, and a plain call on it that must
# answer.  Prints the counts; fails when any next analysis went wrong.
#
#   Rscript tools/interrupts.R [N] [--as-remote]
#
# N interrupts each (default 50), at a random moment between 0.05 s and the
# length of an analysis.  With --as-remote the workers are taken for workers
# elsewhere (as in a cluster that spans machines), so that they get shares
# and the interrupt reaches them there.
suppressPackageStartupMessages(library(varnik))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0 && !startsWith(args[1], "--")) as.integer(args[1]) else 50L
if ("--as-remote" %in% args)
  utils::assignInNamespace("workers_here", function(cl) NA_integer_, "varnik")

x <- survey[, 1:8]
small <- survey[, 9:12]
expected <- parallel_analysis(small, nrep = 10, seed = 5, progress = FALSE)

# SIGINT to this process `after` seconds from now, by a shell in the
# background; `mark` appears once it is sent.
interrupt_in <- function(after, mark) {
  script <- sprintf("sleep %.3f; kill -INT %d; touch %s", after, Sys.getpid(), shQuote(mark))
  system2("bash", c("-c", shQuote(script)), wait = FALSE)
}

# One interrupted analysis and the next.  Where the interrupted analysis
# says that the plan or cluster cannot be used again (an interrupt that cut
# a message to a worker in half), `renew()` makes it anew, as it says to.
trial <- function(cl, check, renew) {
  mark <- tempfile("sent")
  interrupt_in(runif(1, 0.05, duration), mark)
  told <- FALSE
  stopped <- withCallingHandlers(tryCatch({
    parallel_analysis(x, nrep = nrep, cl = cl, progress = FALSE)
    FALSE
  }, interrupt = function(e) TRUE, error = function(e) conditionMessage(e)),
  warning = function(w) {
    if (grepl("make a new cluster|set the plan again", conditionMessage(w), ignore.case = TRUE))
      told <<- TRUE
    invokeRestart("muffleWarning")
  })
  # the interrupt is taken before the next analysis, should it come late
  while (!file.exists(mark)) tryCatch(Sys.sleep(0.01), interrupt = function(e) NULL)
  tryCatch(Sys.sleep(0.05), interrupt = function(e) NULL)
  unlink(mark)
  if (told) cl <- renew()
  after <- tryCatch({
    pa <- parallel_analysis(small, nrep = 10, seed = 5, cl = cl, progress = FALSE)
    if (identical(pa$simulated, expected$simulated) && check()) "right" else "wrong"
  }, error = function(e) paste("error:", conditionMessage(e)))
  list(stopped = stopped, after = after, told = told)
}

report <- function(name, results) {
  after <- vapply(results, `[[`, "", "after")
  stopped <- vapply(results, function(r) isTRUE(r$stopped), NA)
  failed <- vapply(results, function(r) is.character(r$stopped), NA)
  told <- vapply(results, function(r) isTRUE(r$told), NA)
  cat(sprintf(paste("%s: %d interrupts, %d analyses stopped, %d finished first, %d failed;",
                    "told to make the workers anew %d; next analysis right %d of %d\n"),
              name, length(results), sum(stopped), sum(!stopped & !failed), sum(failed),
              sum(told), sum(after == "right"), length(after)))
  for (a in unique(after[after != "right"])) cat("  ", a, "\n")
  all(after == "right")
}

ok <- TRUE
cl <- parallel::makePSOCKcluster(3)
renew_cluster <- function() {
  try(parallel::stopCluster(cl), silent = TRUE)
  cl <<- parallel::makePSOCKcluster(3)
  cl
}
# replicates enough for an analysis of about a second
nrep <- 200
duration <- system.time(parallel_analysis(x, nrep = nrep, cl = cl, progress = FALSE))[["elapsed"]]
nrep <- max(200, round(nrep / max(duration, 0.01)))
duration <- system.time(parallel_analysis(x, nrep = nrep, cl = cl, progress = FALSE))[["elapsed"]]
cat(sprintf("an analysis of %d replicates takes %.2f s\n", nrep, duration))
ok <- report("PSOCK cluster of 3 local nodes", lapply(seq_len(n), function(i) trial(cl, function()
  identical(parallel::clusterCall(cl, function() "fresh"), rep(list("fresh"), 3)),
  renew_cluster))) && ok
parallel::stopCluster(cl)

future::plan(future::multisession, workers = 3)
ok <- report("plan(multisession, workers = 3)", lapply(seq_len(n), function(i) trial("future",
  function() is.numeric(future::value(future::future(Sys.getpid()))),
  function() {
    future::plan(future::multisession, workers = 3)
    "future"
  }))) && ok
future::plan(future::sequential)
if (!ok) quit(status = 1)
