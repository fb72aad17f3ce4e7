# An analysis through a real scheduler: a private one-node Slurm started on
# this machine (tools/slurm-up: munged, slurmctld and slurmd, its files in a
# temporary folder), with future.batchtools and batchtools' simple Slurm
# template, as a user of a cluster would run it.  The analysis runs in a
# child R with a deadline; the daemons are stopped by their pids afterwards,
# and by a watchdog should this R be killed first.

slurm_tools <- function() {
  normalizePath(file.path(test_path(), "..", "..", "tools"), mustWork = FALSE)
}

# Commands as root: directly when this R is root, else through sudo when it
# asks no password; NULL when neither.
root_prefix <- function() {
  if (identical(unname(Sys.info()[["effective_user"]]), "root")) return(character(0))
  sudo <- Sys.which("sudo")
  if (nzchar(sudo) && system2(sudo, c("-n", "true"), stdout = FALSE, stderr = FALSE) == 0)
    return(c(sudo, "-n"))
  NULL
}

# Skips, saying why, unless a Slurm can be started here and is asked for:
# daemons started as root are for make slurm-test (which make test runs),
# never for a plain make r-test.
skip_unless_slurm <- function() {
  skip_on_cran()
  skip_if_not(identical(Sys.getenv("VARNIK_SLURM_TESTS"), "true"),
              "the Slurm tests start daemons as root: make slurm-test runs them")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "a private Slurm is started on Linux only")
  skip_if_not(file.exists(file.path(slurm_tools(), "slurm-up")),
              "tools/slurm-up, which starts the Slurm, is in the source tree only")
  programs <- c("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol")
  found <- withr::with_path(c("/usr/sbin", "/sbin"), Sys.which(programs), action = "suffix")
  skip_if_not(all(nzchar(found)),
              paste0("no Slurm on this machine (", paste(programs[!nzchar(found)], collapse = ", "),
                     " not found); tools/setup installs the Debian packages slurm-wlm and munge"))
  for (pkg in c("future", "future.apply", "future.batchtools", "batchtools", "fs", "parallelly"))
    skip_if_not_installed(pkg)
  skip_if(is.null(root_prefix()),
          "starting a Slurm needs root (its node daemon starts jobs as their users), or sudo without a password")
}

# A script of tools/ as root (see root_prefix()).
as_root <- function(script, args, ...) {
  command <- c(root_prefix(), file.path(slurm_tools(), script))
  system2(command[1], c(shQuote(command[-1]), args), ...)
}

# Starts the Slurm in `dir`; returns its configuration file.  The caller
# stops it with stop_slurm() whatever happens, also when this fails half way.
start_slurm <- function(dir) {
  out <- suppressWarnings(as_root("slurm-up", c(shQuote(dir), "--owner", Sys.getpid()),
                                  stdout = TRUE, stderr = TRUE, timeout = 120))
  conf <- sub("^SLURM_CONF=", "", grep("^SLURM_CONF=", out, value = TRUE))
  if (length(conf) != 1)
    stop("tools/slurm-up failed:\n", paste(out, collapse = "\n"), call. = FALSE)
  conf
}

stop_slurm <- function(dir) {
  as_root("slurm-down", shQuote(dir), stdout = FALSE, stderr = FALSE, timeout = 60)
}

# Runs a Slurm client with this Slurm's configuration; its output lines.
slurm_client <- function(conf, command, args) {
  withr::with_envvar(c(SLURM_CONF = conf), withr::with_path(c("/usr/sbin", "/sbin"),
    system2(command, args, stdout = TRUE, stderr = TRUE, timeout = 30), action = "suffix"))
}

# Every job the controller has seen since it started, one line each (it
# keeps finished ones listed for an hour).
slurm_jobs <- function(conf) grep("^JobId=", slurm_client(conf, "scontrol", c("-o", "show", "jobs")),
                                  value = TRUE)

job_id <- function(lines) sub("^JobId=([0-9]+) .*", "\\1", lines)

# The last lines of the daemons' logs, for a failure's message.
slurm_logs <- function(dir) {
  logs <- Sys.glob(file.path(dir, "*.log"))
  paste(unlist(lapply(logs, function(f)
    c(paste("----", basename(f)), utils::tail(readLines(f, warn = FALSE), 15)))), collapse = "\n")
}

# R code that sets the plan of the jobs: batchtools' simple Slurm template,
# the cores and memory of each job, and the number of workers (NULL: the
# plan's own).
plan_code <- function(workers, ncpus, mem_per_cpu) c(
  sprintf("workers <- %s", deparse(workers)),
  sprintf("resources <- list(ncpus = %dL, memory = %dL, walltime = 600L)", ncpus, mem_per_cpu),
  r"--{
  library(varnik)
  library(future)
  options(future.cache.path = file.path(dir, "future"))
  template <- system.file("templates", "slurm-simple.tmpl", package = "batchtools")
  plan(future.batchtools::batchtools_slurm, template = template, resources = resources,
       workers = workers)
  }--")

# The environment of a child R that uses the Slurm.  batchtools finds its
# queued jobs by $USER (squeue --user=$USER), which a login sets but a
# container or CI runner may not; without it, a job that waits in the queue
# is taken for lost.
slurm_env <- function(conf) {
  user <- Sys.getenv("USER")
  if (!nzchar(user)) user <- unname(Sys.info()[["effective_user"]])
  c(paste0("SLURM_CONF=", conf), paste0("USER=", user))
}

# parallel_analysis(survey, nrep = 200, seed = 5) through the Slurm in a
# child R; returns whether it finished, what it printed, its result and the
# lines of the jobs it submitted.  With `busy` seconds, a job that takes
# every CPU of the node for that long goes first, so that the analysis's
# jobs wait in the queue, as on a cluster in use.
analysis_through_slurm <- function(conf, workers, ncpus, mem_per_cpu, busy = 0, cpus = 1L) {
  if (busy > 0)
    slurm_client(conf, "sbatch", c("--parsable", "-c", cpus, "-o", "/dev/null",
                                   "--wrap", shQuote(paste("sleep", busy))))
  before <- slurm_jobs(conf)
  res <- run_child(timeout = 600, env = slurm_env(conf), code = c(
    plan_code(workers, ncpus, mem_per_cpu), r"--{
    pa <- parallel_analysis(survey, nrep = 200, cl = "future", seed = 5, progress = FALSE)
    saveRDS(list(pa = pa, workers = nbrOfWorkers()), file.path(dir, "result.rds"))
  }--"))
  jobs <- slurm_jobs(conf)
  c(res, list(jobs = jobs[!job_id(jobs) %in% job_id(before)],
              result = if (res$finished) readRDS(file.path(res$dir, "result.rds"))))
}

test_that("the private Slurm starts only when make slurm-test asks for it", {
  withr::local_envvar(VARNIK_SLURM_TESTS = NA)
  expect_condition(skip_unless_slurm(), class = "skip")
})

test_that("an analysis through Slurm gives the numbers of cores = 1, in a few jobs", {
  skip_on_cran()
  skip_unless_slurm()
  # under /tmp: munged wants the folders above its socket searchable by all
  dir <- tempfile("varnik-slurm", tmpdir = "/tmp")
  withr::defer({
    stop_slurm(dir)
    unlink(dir, recursive = TRUE)
  })
  conf <- start_slurm(dir)

  # The node as Slurm sees it: a job asks for a share of its CPUs and memory.
  node <- strsplit(slurm_client(conf, "sinfo", c("-h", "-o", shQuote("%c %m")))[1], " ")[[1]]
  cpus <- as.integer(node[1])
  memory <- as.numeric(node[2])
  expect_true(cpus >= 1 && memory > 0, info = paste(node, collapse = " "))
  ncpus <- min(2L, cpus)
  mem_per_cpu <- as.integer(min(1000, floor(memory / cpus)))

  # The plan's own number of workers (a scheduler's plan reports many), and
  # one that a plan names: no more jobs than the bound, or than that number.
  # The second waits behind a job that holds the whole node.
  cases <- list(list(workers = NULL, max_jobs = 16L, busy = 0),
                list(workers = 3L, max_jobs = 3L, busy = 12))
  reference <- parallel_analysis(survey, nrep = 200, cores = 1, seed = 5, progress = FALSE)
  for (case in cases) {
    label <- if (is.null(case$workers)) "the plan's workers" else paste(case$workers, "workers")
    run <- analysis_through_slurm(conf, case$workers, ncpus, mem_per_cpu, case$busy, cpus)
    expect_true(run$finished, info = paste(label, run$output, slurm_logs(dir), sep = "\n"))
    if (!run$finished) next
    r <- run$result
    for (field in c("observed", "simulated", "retained", "correlation"))
      expect_identical(r$pa[[field]], reference[[field]], info = paste(label, field))
    jobs <- run$jobs
    # the plan's own count is above the bound, so the bound is what is tested
    if (is.null(case$workers)) expect_gt(r$workers, case$max_jobs)
    expect_gte(length(jobs), 1L)
    expect_lte(length(jobs), case$max_jobs)
    # each job was given the CPUs the resources asked for
    expect_true(all(grepl(sprintf(" NumCPUs=%d ", ncpus), jobs)), info = paste(jobs, collapse = "\n"))
    expect_true(all(grepl(" JobState=COMPLETED ", jobs)), info = paste(jobs, collapse = "\n"))
  }

  # A job sees the cores it was given, which its share's threads then use.
  res <- run_child(timeout = 300, env = slurm_env(conf), code = c(
    plan_code(NULL, ncpus, mem_per_cpu), r"--{
    seen <- value(future(c(parallelly::availableCores(), varnik:::thread_count(sharing = 1L)),
                         packages = "varnik"))
    saveRDS(seen, file.path(dir, "result.rds"))
  }--"))
  expect_true(res$finished, info = paste(res$output, slurm_logs(dir), sep = "\n"))
  if (res$finished)
    expect_equal(unname(readRDS(file.path(res$dir, "result.rds"))), c(ncpus, ncpus))
})
