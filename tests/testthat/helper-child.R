# Runs R code in a child process (Rscript with this session's libraries), for
# cases that can hang, kill R or need an interrupt.  The code sees `dir`, a
# fresh folder.  `interrupts` names files, in order: as each appears in
# `dir`, the child is sent SIGINT, as a user pressing Ctrl-C would.  Returns
# what the child printed, and whether it finished within `timeout` seconds.
run_child <- function(code, interrupts = character(0), timeout = 90, env = character(0)) {
  dir <- tempfile("child")
  dir.create(dir)
  script <- file.path(dir, "script.R")
  writeLines(c(sprintf("dir <- %s", deparse(dir)),
               "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
               code,
               "file.create(file.path(dir, 'done'))"), script)
  out <- file.path(dir, "output.txt")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = out, stderr = out,
          env = c(libs, env), wait = FALSE)
  deadline <- Sys.time() + timeout
  pid <- NA
  alive <- function() is.na(pid) || isTRUE(tools::pskill(pid, 0L))
  appear <- function(name) {
    while (!file.exists(file.path(dir, name)) && Sys.time() < deadline && alive())
      Sys.sleep(0.05)
    file.exists(file.path(dir, name))
  }
  if (!appear("pid")) return(list(finished = FALSE, output = "child did not start", dir = dir))
  pid <- as.integer(readLines(file.path(dir, "pid")))
  for (name in interrupts) if (appear(name)) tools::pskill(pid, tools::SIGINT)
  finished <- appear("done")
  if (!finished && alive()) tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.1)
  list(finished = finished, dir = dir,
       output = if (file.exists(out)) paste(readLines(out), collapse = "\n") else "")
}
