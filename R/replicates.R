# The replicates' streams.
#
# A replicate keeps every missing cell where it is and draws every other
# cell of an item from that item's observed proportions among its
# non-missing cells, independently of everything else.
#
# Each replicate has its own L'Ecuyer-CMRG stream: stream r is
# parallel::nextRNGStream() applied r times to a base state, and the base
# state is what set.seed(seed, kind = "L'Ecuyer-CMRG") makes of one integer
# seed, which is either given or made from one draw of the caller's
# generator.  Every stream is worked out in the calling process, and each
# replicate is drawn from its own, so the replicates do not depend on how
# they are shared among workers, and set.seed() before an analysis repeats
# it exactly.  The caller's generator is left as it was, but for the one
# draw: its kind is unchanged, and two analyses in a row differ.
#
# The native code draws a replicate from its stream as R does with
# .Random.seed set to it: sample.int(k, n, replace = TRUE, prob) for each
# item in turn, one uniform per non-missing cell (src/streams.cpp).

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
