# Soak: one R process makes 1000 consecutive small calls of Cpolychoric,
# every seventh with an fn that raises an R error part-way through and one
# interrupted between two replicates.  Memory that a call fails to release
# (scratch arrays, the generator, protections) adds up over the calls: the
# resident set after the last call must be within a few MB of what it was
# after call 100, when R's own caches have settled.  A control call without
# replicates shows where the interrupt is taken: by the driver's own check
# between replicates, not by R on leaving fn.
#
#   Rscript tools/soak.R [CALLS] [ALLOWED_GROWTH_MB]
suppressPackageStartupMessages(library(varnik))
args <- commandArgs(TRUE)
calls <- if (length(args) >= 1L) as.integer(args[1]) else 1000L
allowed_mb <- if (length(args) >= 2L) as.numeric(args[2]) else 2

rss_kb <- function() ps::ps_memory_info()[["rss"]] / 1024

set.seed(1)
n <- 300L
p <- 6L
nrep <- 5L
poly <- matrix(sample.int(4L, n * p, TRUE) - 1L, n, p)
poly[sample(n * p, 60)] <- NA_integer_
binary <- matrix(sample.int(2L, n * p, TRUE) - 1L, n, p)
binary[sample(n * p, 60)] <- NA_integer_
interrupted_call <- 500L

problems <- character(0)
outcomes <- c(value = 0L, error = 0L, interrupt = 0L)
interrupt_seen <- NULL
rss_at_100 <- NA

for (i in seq_len(calls)) {
  started <- 0L
  completed <- 0L
  failing <- i %% 7L == 0L
  fn <- function(m) {
    started <<- started + 1L
    if (failing && started == 3L) stop("planted failure in fn")
    if (i == interrupted_call && started == 3L) {
      # The signal only marks an interrupt as pending while interrupts are
      # suspended; fn then returns normally.
      suspendInterrupts(tools::pskill(Sys.getpid(), tools::SIGINT))
    }
    completed <<- started
    list(m)
  }
  data <- if (i %% 2L == 0L) binary else poly
  type <- if (i %% 2L == 0L) 1L else 2L
  out <- tryCatch({
    v <- .Call(varnik:::Cpolychoric, data, type, nrep, fn, globalenv())
    Sys.sleep(0)  # an interrupt still pending is taken here, and caught below
    v
  }, error = function(e) e, interrupt = function(e) structure(list(), class = "soak_interrupt"))

  if (inherits(out, "soak_interrupt")) {
    outcomes[["interrupt"]] <- outcomes[["interrupt"]] + 1L
    interrupt_seen <- c(call = i, fn_started = started, fn_completed = completed)
  } else if (inherits(out, "error")) {
    outcomes[["error"]] <- outcomes[["error"]] + 1L
    if (!failing || !grepl("planted failure", conditionMessage(out)))
      problems <- c(problems, sprintf("call %d: unexpected error: %s", i, conditionMessage(out)))
  } else {
    outcomes[["value"]] <- outcomes[["value"]] + 1L
    ok <- is.list(out) && length(out) == 2L && length(out[[1]]) == p &&
      length(out[[2]]) == nrep * p && all(is.finite(unlist(out)))
    if (!ok || failing || i == interrupted_call)
      problems <- c(problems, sprintf("call %d: an unexpected value", i))
  }
  if (i == 100L) {
    invisible(gc())
    rss_at_100 <- rss_kb()
  }
}
invisible(gc())
rss_end <- rss_kb()
growth_mb <- (rss_end - rss_at_100) / 1024

# The interrupt must have stopped the call between two replicates: fn's third
# evaluation (replicate 2) returned, the fourth never began.
if (calls >= interrupted_call) {
  if (is.null(interrupt_seen)) {
    problems <- c(problems, "the interrupt did not stop its call")
  } else if (interrupt_seen[["fn_started"]] != 3L || interrupt_seen[["fn_completed"]] != 3L) {
    problems <- c(problems, sprintf(
      "the interrupt was taken at the wrong place: fn started %d times, completed %d",
      interrupt_seen[["fn_started"]], interrupt_seen[["fn_completed"]]))
  }
}
# The control: with no replicate the driver never checks for an interrupt, and
# the one fn leaves pending must come out only after the call has returned its
# value.  So R does not take it on leaving fn, and the call above was stopped
# by the driver's own check between replicates.
got_value <- FALSE
control <- tryCatch({
  v <- .Call(varnik:::Cpolychoric, poly, 2L, 0L, function(m) {
    suspendInterrupts(tools::pskill(Sys.getpid(), tools::SIGINT))
    list(m)
  }, globalenv())
  got_value <- is.list(v) && length(v[[1]]) == p
  Sys.sleep(0)
  "never taken"
}, interrupt = function(e) if (got_value) "taken after the call" else "taken inside the call")
if (control != "taken after the call")
  problems <- c(problems, paste("control without replicates: the interrupt was", control))

expected_errors <- calls %/% 7L
if (outcomes[["error"]] != expected_errors)
  problems <- c(problems, sprintf("%d errors for %d failing fn", outcomes[["error"]], expected_errors))

cat(sprintf("soak: %d calls: %d values, %d R errors from fn, %d interrupted%s\n", calls,
            outcomes[["value"]], outcomes[["error"]], outcomes[["interrupt"]],
            if (is.null(interrupt_seen)) "" else sprintf(
              " (call %d, after fn's evaluation %d of %d passes)", interrupt_seen[["call"]],
              interrupt_seen[["fn_completed"]], nrep + 1L)))
cat(sprintf("soak: without replicates the pending interrupt was %s\n", control))
cat(sprintf("soak: VmRSS after call 100: %.1f MB; after call %d: %.1f MB; growth %.2f MB (allowed %.1f MB)\n",
            rss_at_100 / 1024, calls, rss_end / 1024, growth_mb, allowed_mb))
if (growth_mb > allowed_mb) problems <- c(problems, "resident memory grew past the allowance")
if (length(problems)) {
  cat(paste0("soak: FAILED: ", problems, "\n"), sep = "")
  quit(status = 1L, save = "no")
}
cat("soak: passed\n")
