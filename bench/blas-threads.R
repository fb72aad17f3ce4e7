# A threaded analysis whose methods call LAPACK (efa, fa), timed under the
# BLAS that R runs with: the pool's threads hold a threaded BLAS at one
# thread (src/blas.cpp).  Run it once with R's usual BLAS and once with a
# threaded one, in a test build only, e.g. OpenBLAS unpacked from Debian's
# libopenblas0-pthread (apt-get download, dpkg-deb -x) into DIR and chosen
# by update-alternatives in an alternatives tree of its own (--altdir and
# --admindir under DIR, the link DIR/lib/libblas.so.3), R started with
# R_LD_LIBRARY_PATH=DIR/lib:<its openblas-pthread folder>:/usr/lib/R/lib:/usr/lib/x86_64-linux-gnu;
# the system's alternatives are never touched.  OPENBLAS_NUM_THREADS=1 gives
# the time of a BLAS held at one thread from outside, the ratio's peer.
#
#   taskset -c 0-7 Rscript bench/blas-threads.R [cores] [method]
suppressMessages(library(varnik))
args <- commandArgs(TRUE)
cores <- if (length(args) >= 1) as.integer(args[1]) else 8L
method <- if (length(args) >= 2) args[2] else "efa"
set.seed(1)
n <- 1000
p <- 40
f <- matrix(rnorm(n * 2), n, 2)
z <- f %*% matrix(runif(2 * p, 0.3, 0.7), 2) + matrix(rnorm(n * p), n)
x <- apply(z, 2, function(v) findInterval(v, quantile(v, c(0.2, 0.4, 0.6, 0.8))))
storage.mode(x) <- "integer"
times <- replicate(5, system.time(parallel_analysis(x, nrep = 64, method = method, cores = cores,
                                                    seed = 1, progress = FALSE))[["elapsed"]])
one <- parallel_analysis(x, nrep = 8, method = method, cores = 1, seed = 1, progress = FALSE)
many <- parallel_analysis(x, nrep = 8, method = method, cores = cores, seed = 1, progress = FALSE)
cat(sprintf("BLAS %s, OPENBLAS_NUM_THREADS %s: %d x %d, method %s, %d replicates on %d cores: median %.3f s (%s); the numbers of one core: %s\n",
            sessionInfo()$BLAS, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), n, p, method, 64L,
            cores, median(times), paste(round(times, 3), collapse = " "),
            identical(one$simulated, many$simulated)))
