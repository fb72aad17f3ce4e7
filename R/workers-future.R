# The jobs of an analysis as futures.

# The jobs as futures over whatever future::plan() the user has set, one
# future per job.  The futures are started, then this process takes each
# outcome as it is resolved: the first failure ends the analysis.  An analysis that ends early stops the futures that
# run on this machine (each job says which process it runs in, in a folder
# of this session's) and waits for them; futures elsewhere (scheduler jobs,
# remote nodes) are waited for at most `future_grace()` seconds.  The
# globals of the user's functions in `shared` travel with every future, as
# future users expect.
run_on_future <- function(jobs, FUN, shared) {
  board <- tempfile("varnik-futures-")
  dir.create(board)
  futures <- list()
  launching <- FALSE
  on.exit({
    stop_futures(futures, board)
    unlink(board, recursive = TRUE)
    # An interrupt that lands while a future goes out to its worker can cut
    # the message in half (see workers-cluster.R); future tells such a
    # worker by its next answer.
    if (launching && !inherits(future::plan("next"), "uniprocess"))
      warning("the interrupt came while a future was being sent to its worker, which may ",
              "leave that worker out of step: should the next analysis fail saying so, set ",
              "the plan again, e.g. future::plan(future::multisession)", call. = FALSE)
  })
  # The names of this code's own globals are ones no user's variable has:
  # the user's globals travel beside them.
  globals <- c(user_globals(shared),
               list(.varnik_future_job = future_job, .varnik_run = FUN, .varnik_shared = shared,
                    .varnik_board = board, .varnik_master = process_identity()))
  call <- quote(.varnik_future_job(.varnik_job, .varnik_index, .varnik_run, .varnik_shared,
                                   .varnik_board, .varnik_master))
  for (i in seq_along(jobs)) {
    globals$.varnik_job <- jobs[[i]]
    globals$.varnik_index <- i
    launching <- TRUE
    futures[[i]] <- future::future(call, substitute = FALSE, globals = globals,
                                   packages = "varnik", seed = FALSE, lazy = FALSE)
    launching <- FALSE
  }
  outcomes <- vector("list", length(jobs))
  pending <- seq_along(jobs)
  while (length(pending) > 0L) {
    done <- pending[vapply(futures[pending], future::resolved, NA)]
    if (length(done) == 0L) {
      Sys.sleep(0.02)
      next
    }
    for (i in done) {
      outcomes[i] <- list(tryCatch(
        future::value(futures[[i]]),
        error = function(e) list(ok = FALSE, message = conditionMessage(e))))
      pending <- setdiff(pending, i)
      arrived(outcomes, i)
    }
  }
  futures <- list()
  take_outcomes(outcomes)
}

# A job in a future; one on this machine can be interrupted (see
# interruptible_job()).
future_job <- function(job, index, run, shared, board, master) {
  me <- process_identity()
  # A sequential plan runs the job in this very process: the user's
  # interrupt is theirs to take.
  if (identical(me[c("boot", "pid")], master[c("boot", "pid")]) && !is.na(me$boot))
    return(guarded_call(run, job, shared))
  if (!same_machine(me, master)) board <- NULL
  interruptible_job(run, job, shared, board, paste0("job", index, "-"))
}

# Seconds an analysis that ends early waits for its futures to finish.
future_grace <- function() getOption("varnik.future_grace", 10)

stop_futures <- function(futures, board) {
  if (length(futures) == 0L) return(invisible())
  suspendInterrupts({
    # Jobs still starting write their marks later: they are looked for
    # again while the futures run.
    deadline <- proc.time()[[3]] + future_grace()
    asked <- -Inf
    repeat {
      open <- !vapply(futures, function(f) tryCatch(future::resolved(f), error = function(e) TRUE), NA)
      if (!any(open) || proc.time()[[3]] > deadline) break
      if (proc.time()[[3]] - asked > 0.2) {
        interrupt_marked(board)
        asked <- proc.time()[[3]]
      }
      Sys.sleep(0.02)
    }
    # what the finished ones send is collected, so that no worker holds it
    for (f in futures[!open]) try(suppressWarnings(future::value(f)), silent = TRUE)
  })
  if (any(open))
    warning(sum(open), " future", if (sum(open) > 1) "s", " of the stopped analysis still ",
            "run (scheduler jobs or workers on other machines cannot be interrupted from here)",
            call. = FALSE)
  invisible()
}

# The variables that the user's functions inside `x` (a list, closures and
# their environments) take from the global environment, to travel with a
# future: on its worker the global environment is another one.
user_globals <- function(x) {
  found <- list()
  seen <- list()
  visit <- function(x, depth) {
    if (depth > 20L) return()
    if (is.function(x) && !is.primitive(x)) {
      env <- environment(x)
      if (identical(env, globalenv())) {
        g <- globals::globalsOf(x, envir = env, mustExist = FALSE)
        where <- attr(g, "where")
        for (name in names(g))
          if (identical(where[[name]], globalenv()) && is.null(found[[name]])) {
            found[name] <<- list(g[[name]])
            visit(g[[name]], depth + 1L)
          }
      } else {
        visit(env, depth + 1L)
      }
    } else if (is.environment(x)) {
      if (identical(x, globalenv()) || identical(x, emptyenv()) || identical(x, baseenv()) ||
          isNamespace(x) || !is.null(attr(x, "name")))
        return()  # travel by reference, or are attached on the worker
      for (s in seen) if (identical(s, x)) return()
      seen[[length(seen) + 1L]] <<- x
      for (name in ls(x, all.names = TRUE))
        if (!bindingIsActive(name, x)) visit(get(name, envir = x, inherits = FALSE), depth + 1L)
      visit(parent.env(x), depth + 1L)
    } else if (is.list(x)) {
      for (item in x) visit(item, depth + 1L)
    }
  }
  visit(x, 0L)
  found
}
