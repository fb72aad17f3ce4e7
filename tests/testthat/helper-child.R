# Runs R code in a child process (Rscript with this session's libraries), for
# cases that can hang, kill R, need an interrupt or a memory limit.  The code
# sees `dir`, a fresh folder.  `interrupts` names files, in order: as each
# appears in `dir`, the child is sent SIGINT `delay` seconds later, as a user
# pressing Ctrl-C would.  `limit_kb` caps the child's virtual memory (shell
# ulimit -v).  Returns what the child printed, whether it finished within
# `timeout` seconds, and how many seconds it took to finish after the last
# interrupt (NA without one).
run_child <- function(code, interrupts = character(0), timeout = 90, env = character(0),
                      delay = 0, limit_kb = NULL) {
  dir <- tempfile("child")
  dir.create(dir)
  script <- file.path(dir, "script.R")
  writeLines(c(sprintf("dir <- %s", deparse(dir)),
               "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
               code,
               "file.create(file.path(dir, 'done'))"), script)
  out <- file.path(dir, "output.txt")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  rscript <- file.path(R.home("bin"), "Rscript")
  if (is.null(limit_kb)) {
    system2(rscript, shQuote(script), stdout = out, stderr = out, env = c(libs, env), wait = FALSE)
  } else {
    command <- sprintf("ulimit -v %s && exec %s %s", format(limit_kb, scientific = FALSE),
                       shQuote(rscript), shQuote(script))
    system2("bash", c("-c", shQuote(command)), stdout = out, stderr = out, env = c(libs, env),
            wait = FALSE)
  }
  deadline <- Sys.time() + timeout
  pid <- NA
  alive <- function() is.na(pid) || isTRUE(tryCatch(
    ps::ps_status(ps::ps_handle(pid)) != "zombie", error = function(e) FALSE))
  appear <- function(name) {
    while (!file.exists(file.path(dir, name)) && Sys.time() < deadline && alive())
      Sys.sleep(0.05)
    file.exists(file.path(dir, name))
  }
  if (!appear("pid"))
    return(list(finished = FALSE, output = "child did not start", dir = dir, answered = NA_real_))
  pid <- as.integer(readLines(file.path(dir, "pid")))
  sent <- NULL
  for (name in interrupts) if (appear(name)) {
    if (delay > 0) Sys.sleep(delay)
    tools::pskill(pid, tools::SIGINT)
    sent <- Sys.time()
  }
  finished <- appear("done")
  answered <- if (is.null(sent)) NA_real_ else as.numeric(Sys.time() - sent, units = "secs")
  if (!finished && alive()) tools::pskill(pid, tools::SIGKILL)
  # its output complete: the child has ended
  ended <- Sys.time() + 10
  while (alive() && Sys.time() < ended) Sys.sleep(0.02)
  list(finished = finished, dir = dir, answered = answered,
       output = if (file.exists(out)) paste(readLines(out), collapse = "\n") else "")
}
