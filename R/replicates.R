# Replicates drawn by R's generator.
#
# A replicate keeps every missing cell where it is and draws every other
# cell of an item from that item's observed proportions among its
# non-missing cells, independently of everything else: the null model of
# the native generator, drawn by R.
#
# Each replicate has its own L'Ecuyer-CMRG stream: stream r is
# parallel::nextRNGStream() applied r times to a base state, and the base
# state is what set.seed(seed, kind = "L'Ecuyer-CMRG") makes of one integer
# seed, which is either given or made from one draw of the caller's
# generator.  Every stream is worked out in the calling process, and each
# replicate sets its own before it draws, so the replicates do not depend
# on how they are shared among workers, and set.seed() before an analysis
# repeats it exactly.  The caller's generator is left as it was, but for
# the one draw: its kind is unchanged, and two analyses in a row differ.
#
# The draw of an item is sample.int(k, n, replace = TRUE, prob): R inverts
# one uniform per cell over the proportions sorted in decreasing order (for
# up to 200 categories; Walker's alias method, also one uniform per cell,
# beyond), so a replicate costs one uniform per non-missing cell, the least
# R's samplers allow; drawing uniforms and cutting them with findInterval()
# costs the same uniforms and an extra pass.

# L'Ecuyer-CMRG's .Random.seed[1]: the kind 7, Inversion normals, Rejection sampling.
.lecuyer_kind <- 10407L

# The seed of an analysis from one draw of the caller's generator.
seed_from_caller <- function() {
  as.integer(floor(stats::runif(1) * .Machine$integer.max))
}

# The state set.seed(seed, kind = "L'Ecuyer-CMRG") makes, worked out without
# calling set.seed(): that would reset R's generator beyond the state it
# keeps in .Random.seed (set.seed() and RNGkind() drop the second normal
# that the Box-Muller normal kind holds in reserve, which no saved
# .Random.seed brings back).  R scrambles the seed by 50 steps of the
# congruential generator x -> 69069 x + 1 modulo 2^32, then takes the next
# six values as the six integers of the state, passing over any of 4294944443
# (L'Ecuyer's second modulus) or more; the integers are stored as signed.
lecuyer_state <- function(seed) {
  m2 <- 4294944443
  step <- function(x) (69069 * x + 1) %% 4294967296  # exact in doubles: below 2^49
  x <- as.numeric(seed) %% 4294967296
  for (j in seq_len(50)) x <- step(x)
  state <- numeric(6)
  for (j in seq_len(6)) {
    x <- step(x)
    while (x >= m2) x <- step(x)
    state[j] <- x
  }
  c(.lecuyer_kind, as.integer(ifelse(state >= 2^31, state - 2^32, state)))
}

# A function that puts back the generator as it is now: its state, or, when
# there is none yet, its kinds with no state.  Only .Random.seed is written
# when there is a state (no set.seed() or RNGkind(), which would also drop a
# Box-Muller normal held in reserve).
keep_random_state <- function() {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.null(saved))
    return(function() assign(".Random.seed", saved, envir = globalenv()))
  kinds <- RNGkind()
  function() {
    suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# The streams of nrep replicates: a 7 x nrep integer matrix, column r the
# .Random.seed of replicate r.
replicate_streams <- function(seed, nrep) {
  streams <- matrix(0L, 7L, nrep)
  state <- lecuyer_state(seed)
  for (r in seq_len(nrep)) {
    state <- parallel::nextRNGStream(state)
    streams[, r] <- state
  }
  streams
}

# What a replicate draws from, worked out once per analysis from the codes:
# per item its categories, its count of non-missing cells and their
# proportions, and its missing rows (few, as a rule: nothing of the size of
# the data is kept beside it).
replicate_plan <- function(codes) {
  n <- nrow(codes)
  p <- ncol(codes)
  k <- integer(p)
  count <- integer(p)
  prob <- vector("list", p)
  missing <- vector("list", p)
  for (j in seq_len(p)) {
    column <- codes[, j]
    absent <- which(is.na(column))
    tally <- tabulate(column + 1L)  # NA is not counted
    k[j] <- length(tally)
    count[j] <- n - length(absent)
    prob[[j]] <- tally / count[j]
    missing[j] <- list(if (length(absent) > 0) absent)
  }
  list(n = n, p = p, k = k, count = count, prob = prob, missing = missing)
}

# One replicate's codes, drawn from the current stream of R's generator:
# item by item, one uniform per non-missing cell in row order.  The code
# matrix is the only thing of the size of the data that a replicate makes.
draw_replicate <- function(plan) {
  codes <- matrix(0L, plan$n, plan$p)
  for (j in seq_len(plan$p)) {
    drawn <- sample.int(plan$k[j], plan$count[j], replace = TRUE, prob = plan$prob[[j]]) - 1L
    absent <- plan$missing[[j]]
    if (is.null(absent)) {
      codes[, j] <- drawn
    } else {
      column <- rep.int(NA_integer_, plan$n)
      column[-absent] <- drawn
      codes[, j] <- column
    }
  }
  codes
}
