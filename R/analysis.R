# The orchestration of a parallel analysis.
#
# On one machine the whole analysis is one native call (varnik_analysis):
# the observed pass and every replicate, each replicate drawn natively from
# its own L'Ecuyer-CMRG stream (exactly as sample.int draws from it with R's
# generator), every method asked for applied to every correlation matrix, or
# the user's fn called on each (on the calling thread, in replicate order),
# on `cores` threads.  Clusters and futures get shares of the streams, and
# each node runs the same threaded call on its share.  The replicates
# depend only on their streams, so the numbers do not depend on how they
# are shared out.

# The observed polychoric matrix of prepared items, without eigenvalues: a
# list of `correlation` (NA where a pair has no correlation) and `undefined`,
# those pairs as a two-column matrix of item numbers, the first the smaller.
# On up to `cores` threads; the same numbers on any number.
correlation_matrix <- function(items, exact = FALSE, cores = 1L) {
  .Call(varnik_correlation, counted_codes(items), isTRUE(exact), as.integer(cores))
}

# The codes of prepared items with their categories: a code matrix of the
# items' own (every code 0..k-1 present, as the preparation's scan found)
# goes as a view of itself with its counts, so that the native side need
# not scan its columns again.
counted_codes <- function(items) {
  codes <- items$codes
  if (!is.matrix(codes)) return(codes)
  list(columns = vector("list", ncol(codes)), matrix = codes, offset = integer(ncol(codes)),
       categories = items$categories, nrow = nrow(codes))
}

# How the native call draws the replicates: 0 as R's generator draws from
# their streams, 1 and 2 by the native generator (Bernoulli draws when every
# item is binary, single-trial multinomial ones otherwise).
draw_kind <- function(generator, categories) {
  if (generator == "R") 0L else if (all(categories == 2L)) 1L else 2L
}

# A whole analysis: the observed eigenvalues and nrep replicates' for each of
# `methods` (or fn's matrix), from the streams of `seed`.  Returns a list of
# `observed` (named by method, each largest first), `simulated` (named by
# method, nrep x p matrices), `correlation`, and with efa `heywood` (per
# replicate, the efa communalities at the cap) and `heywood_observed`.
run_analysis <- function(items, nrep, methods = "pc", fn = NULL, cores = 1L, cl = NULL,
                         progress = FALSE, seed, generator = "R", exact = FALSE) {
  streams <- replicate_streams(seed, nrep)
  # What every share of the replicates needs; `threads` NULL on a cluster
  # node or future: each takes its share of its machine's cores.
  shared <- list(codes = counted_codes(items), methods = if (is.null(fn)) methods else "fn",
                 fn = if (!is.null(fn)) checked_fn(fn, items$p),
                 draws = draw_kind(generator, items$categories), exact = isTRUE(exact),
                 threads = as.integer(cores))
  if (is.null(cl)) {
    tick <- NULL
    if (progress) {
      bar <- utils::txtProgressBar(min = 0, max = nrep + 1, style = 3)
      on.exit(close(bar), add = TRUE)
      tick <- function(passes) utils::setTxtProgressBar(bar, passes)
    }
    res <- analysis_call(shared, streams, observe = TRUE, tick = tick)
    refuse_undefined(res$undefined, items$names)
    return(analysis_result(res, res$values, res$heywood))
  }
  # The observed pass here, then the replicates in one share per worker.
  observed <- analysis_call(shared, streams[, 0L, drop = FALSE], observe = TRUE)
  refuse_undefined(observed$undefined, items$names)
  shared$threads <- NULL
  shared$sharing <- host_sharing(cl)
  labels <- shared$methods
  jobs <- replicate_chunks(streams, share_count(cl))
  # A cluster's job i goes to node i, which is told the host it was made for.
  if (inherits(cl, "cluster"))
    for (i in seq_along(jobs)) attr(jobs[[i]], "host") <- short_host(cl[[i]]$host)
  results <- run_jobs(jobs, replicate_chunk, shared, cl = cl,
                      check = function(r, job) is_chunk_result(r, job, items$p, labels))
  all <- combine_chunks(results)
  analysis_result(observed, all$values, all$heywood)
}

# The native call on `streams`, with the observed pass or without it; its
# eigenvalues named by method.
analysis_call <- function(shared, streams, observe, tick = NULL, threads = shared$threads) {
  res <- .Call(varnik_analysis, shared$codes, streams, shared$methods, as.integer(threads),
               shared$exact, observe, tick, shared$draws, shared$fn)
  if (observe) names(res$observed) <- shared$methods
  if (!is.null(res$values)) names(res$values) <- shared$methods
  res
}

# The result of run_analysis() from the observed call and the replicates'
# values and Heywood counts.
analysis_result <- function(observed, values, heywood) {
  efa <- "efa" %in% names(values)
  list(observed = observed$observed, simulated = values, correlation = observed$correlation,
       heywood = if (efa) heywood, heywood_observed = if (efa) observed$observed_heywood)
}

# Pairs without a correlation stop an analysis, named.
refuse_undefined <- function(pairs, names) {
  if (nrow(pairs) > 0)
    stop("pairs of items of which one is constant in the rows where both are observed, ",
         "so their correlation cannot be estimated: ", pairs_words(pairs, names),
         ". Leave one item of each pair out", call. = FALSE)
}

# The replicates of one share of streams, on a cluster node or in a future:
# `job` is a 7 x m integer matrix of L'Ecuyer-CMRG states, one column per
# replicate.  Returns list(values = named list of m x p matrices, one per
# method, each row largest first; heywood = integer(m)): one threaded native
# call on `shared$threads` threads, or else on this worker's share of its
# machine's cores (its host, attr(job, "host") or its own name, looked up in
# shared$sharing).
replicate_chunk <- function(job, shared) {
  threads <- shared$threads
  if (!is.numeric(threads)) {
    host <- attr(job, "host")
    if (is.null(host)) host <- short_host(Sys.info()[["nodename"]])
    count <- if (!is.null(shared$sharing)) shared$sharing[host]
    threads <- thread_count(sharing = if (length(count) == 1 && !is.na(count)) count else 1L)
  }
  res <- analysis_call(shared, job, observe = FALSE, threads = threads)
  list(values = res$values, heywood = res$heywood)
}

# Whether r is what replicate_chunk() returns for `job` with p items and the
# named methods.
is_chunk_result <- function(r, job, p, methods) {
  m <- ncol(job)
  is.list(r) && is.list(r$values) && identical(names(r$values), methods) &&
    all(vapply(r$values, function(v) is.double(v) && identical(dim(v), c(m, p)), TRUE)) &&
    is.integer(r$heywood) && length(r$heywood) == m
}

# The chunks' results in order, as one: the values of each method stacked,
# the counts joined.
combine_chunks <- function(results) {
  methods <- names(results[[1]]$values)
  values <- lapply(methods, function(name) {
    do.call(rbind, lapply(results, function(r) r$values[[name]]))
  })
  names(values) <- methods
  list(values = values, heywood = unlist(lapply(results, `[[`, "heywood"), use.names = FALSE))
}
