# The orchestration of a parallel analysis.
#
# On one machine the whole analysis is one native call: the observed pass and
# every replicate, each replicate drawn natively from its own L'Ecuyer-CMRG
# stream (exactly as draw_replicate() draws it from R's generator), every
# method asked for applied to every correlation matrix, on `cores` threads.
# Clusters and futures get shares of the streams, and each node runs the
# same threaded call on its share.  What must run R for every replicate (a
# user's fn, or items with more categories than the native draws take) goes
# the R way: draw_replicate() and the correlation matrix here, or in forked
# workers, or on cluster nodes.  Either way the replicates depend only on
# their streams, so the numbers do not depend on how they are shared out.

# The native code's numbers of the methods.
.method_codes <- c(pc = 1L, fa = 2L, efa = 3L)

# The most categories an item may have for the native draws: R's sample.int
# draws by inversion up to this many, and the native draws repeat that.
.max_native_categories <- 200L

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

# A whole analysis: the observed eigenvalues and nrep replicates' for each of
# `methods` (or fn's matrix), from the streams of `seed`.  Returns a list of
# `observed` (named by method, each largest first), `simulated` (named by
# method, nrep x p matrices), `correlation`, and with efa `heywood` (per
# replicate, the efa communalities at the cap) and `heywood_observed`.
run_analysis <- function(items, nrep, methods = "pc", fn = NULL, cores = 1L, cl = NULL,
                         progress = FALSE, seed, generator = "R", exact = FALSE) {
  p <- ncol(items$codes)
  streams <- replicate_streams(seed, nrep)
  draws <- if (generator == "R") 0L else if (all(items$categories == 2L)) 1L else 2L
  native <- is.null(fn) && all(items$categories <= .max_native_categories)
  labels <- if (is.null(fn)) methods else "fn"
  # Workers that all run on this machine: the analysis runs here, on as many
  # threads (or forked workers) as they are, and the plan or cluster is left
  # as it was (where fn must run in them, as on Windows, they are used).
  local <- workers_here(cl)
  if (!is.na(local) && (native || .Platform$OS.type != "windows")) {
    cl <- NULL
    cores <- local
  }
  workers <- share_count(cores, cl)
  here <- is.null(cl) && (native || cores == 1L)
  bar <- NULL
  if (progress && here) {
    bar <- utils::txtProgressBar(min = 0, max = nrep + 1, style = 3)
    on.exit(close(bar), add = TRUE)
  }

  if (native && is.null(cl)) {
    tick <- if (!is.null(bar)) function(passes) utils::setTxtProgressBar(bar, passes)
    res <- .Call(varnik_analysis, items$codes, streams, unname(.method_codes[methods]),
                 as.integer(cores), isTRUE(exact), TRUE, tick, draws)
    refuse_undefined(res$undefined, items$names)
    names(res$observed) <- labels
    names(res$values) <- labels
    efa <- "efa" %in% labels
    return(list(observed = res$observed, simulated = res$values, correlation = res$correlation,
                heywood = if (efa) res$heywood, heywood_observed = if (efa) res$observed_heywood))
  }

  # The observed pass here, then the replicates in chunks: here, on forked
  # workers (fn only: the native call threads itself) or on a cluster.
  transforms <- if (is.null(fn)) lapply(methods, method_transform) else list(checked_fn(fn, p))
  names(transforms) <- labels
  observed <- if (native) {
    res <- .Call(varnik_analysis, items$codes, matrix(0L, 7L, 0L), unname(.method_codes[methods]),
                 1L, isTRUE(exact), TRUE, NULL, draws)
    names(res$observed) <- labels
    list(correlation = res$correlation, undefined = res$undefined, values = res$observed,
         heywood = res$observed_heywood)
  } else {
    observed_pass(items, transforms, exact, if (is.null(cl)) cores else 1L)
  }
  refuse_undefined(observed$undefined, items$names)
  passes <- 1L
  tick <- NULL
  if (!is.null(bar)) {
    utils::setTxtProgressBar(bar, passes)
    tick <- function() {
      passes <<- passes + 1L
      utils::setTxtProgressBar(bar, passes)
    }
  }
  shared <- list(codes = items$codes, categories = items$categories, methods = labels,
                 native = native, draws = draws, exact = isTRUE(exact),
                 transforms = if (!native) transforms,
                 plan = if (!native && draws == 0L) replicate_plan(items$codes),
                 threads = if (is.null(cl)) 1L, tick = tick)
  results <- run_jobs(replicate_chunks(streams, workers), replicate_chunk, shared,
                      cores = if (native) 1L else cores, cl = cl,
                      check = function(r, job) is_chunk_result(r, job, p, labels))
  all <- combine_chunks(results)
  efa <- "efa" %in% labels
  list(observed = observed$values, simulated = all$values, correlation = observed$correlation,
       heywood = if (efa) all$heywood, heywood_observed = if (efa) observed$heywood)
}

# The observed matrix and the eigenvalues of each transform of it, the R way.
observed_pass <- function(items, transforms, exact = FALSE, cores = 1L) {
  cor <- correlation_matrix(items, exact, cores)
  values <- list()
  heywood <- 0L
  if (nrow(cor$undefined) == 0) {
    values <- lapply(transforms, function(transform) {
      rev(.Call(varnik_eigenvalues, transform(cor$correlation)))
    })
    if (!is.null(values$efa)) heywood <- capped_count(transforms$efa(cor$correlation))
  }
  list(correlation = cor$correlation, undefined = cor$undefined, values = values,
       heywood = heywood)
}

# Pairs without a correlation stop an analysis, named.
refuse_undefined <- function(pairs, names) {
  if (nrow(pairs) > 0)
    stop("pairs of items of which one is constant in the rows where both are observed, ",
         "so their correlation cannot be estimated: ", pairs_words(pairs, names),
         ". Leave one item of each pair out", call. = FALSE)
}

# The efa communalities at the cap in a reduced matrix (the cap's square
# root is the bound on the loadings, and the diagonal its square).
capped_count <- function(reduced) {
  sum(diag(reduced) >= sqrt(.max_communality)^2)
}

# The replicates of one chunk of streams: `job` is a 7 x m integer matrix of
# L'Ecuyer-CMRG states, one column per replicate.  Returns list(values =
# named list of m x p matrices, one per method, each row largest first;
# heywood = integer(m)).  With shared$native, one threaded native call on
# `shared$threads` threads (worker_cores() when that is not a number);
# otherwise the R way, replicate after replicate, fn called here.
replicate_chunk <- function(job, shared) {
  if (isTRUE(shared$native)) {
    threads <- if (is.numeric(shared$threads)) as.integer(shared$threads) else worker_cores()
    res <- .Call(varnik_analysis, shared$codes, job, unname(.method_codes[shared$methods]),
                 threads, isTRUE(shared$exact), FALSE, NULL, shared$draws)
    names(res$values) <- shared$methods
    return(list(values = res$values, heywood = res$heywood))
  }
  restore <- keep_random_state()
  on.exit(restore())
  m <- ncol(job)
  p <- ncol(shared$codes)
  values <- lapply(shared$transforms, function(t) matrix(0, m, p))
  heywood <- integer(m)
  for (i in seq_len(m)) {
    codes <- if (shared$draws == 0L) {
      assign(".Random.seed", job[, i], envir = globalenv())
      draw_replicate(shared$plan)
    } else {
      .Call(varnik_draw, shared$codes, job[, i, drop = FALSE], shared$draws)[[1]]
    }
    r <- .Call(varnik_correlation, codes, isTRUE(shared$exact), 1L)$correlation
    r[is.na(r)] <- 0  # a replicate's pair without a correlation counts as none
    for (k in seq_along(shared$transforms)) {
      t <- shared$transforms[[k]](r)
      values[[k]][i, ] <- rev(.Call(varnik_eigenvalues, t))
      if (names(shared$transforms)[k] == "efa") heywood[i] <- capped_count(t)
    }
    if (!is.null(shared$tick)) shared$tick()
  }
  list(values = values, heywood = heywood)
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
