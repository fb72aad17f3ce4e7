# Makes data/survey.rda and inst/extdata/survey.csv: an ordinal survey with a
# known structure.  Run from the package's top folder:
#   Rscript data-raw/make_survey.R
#
# 600 respondents answer 15 five-point items.  Three correlated factors
# (correlation 0.3) each drive five items with loadings 0.55 to 0.80; the
# answers are the underlying normal scores cut at item-specific thresholds,
# most of them skewed (agreement-heavy or disagreement-heavy).  About 1% of
# the cells are then set missing at random.
set.seed(20240517)
n <- 600
factors <- 3
per_factor <- 5
phi <- matrix(0.3, factors, factors)
diag(phi) <- 1
loadings <- c(0.80, 0.75, 0.70, 0.60, 0.55)
lambda <- matrix(0, factors * per_factor, factors)
for (f in seq_len(factors)) lambda[(f - 1) * per_factor + seq_len(per_factor), f] <- loadings
sigma <- lambda %*% phi %*% t(lambda)
diag(sigma) <- 1
z <- matrix(rnorm(n * nrow(sigma)), n) %*% chol(sigma)

# Category proportions of the five answers, one profile per item.
profiles <- list(
  symmetric = c(0.10, 0.20, 0.40, 0.20, 0.10),
  agree     = c(0.03, 0.07, 0.20, 0.40, 0.30),
  agree2    = c(0.02, 0.05, 0.13, 0.35, 0.45),
  disagree  = c(0.35, 0.30, 0.20, 0.10, 0.05),
  mild      = c(0.05, 0.15, 0.30, 0.35, 0.15)
)
item_profile <- rep(c("agree", "symmetric", "agree2", "disagree", "mild"), factors)
item_profile <- item_profile[c(1:5, 7, 8, 9, 10, 6, 13, 14, 15, 11, 12)]
survey <- as.data.frame(lapply(seq_len(ncol(z)), function(j) {
  cuts <- qnorm(cumsum(profiles[[item_profile[j]]])[1:4])
  as.integer(findInterval(z[, j], cuts) + 1L)
}))
names(survey) <- c(paste0("wellbeing", 1:5), paste0("workload", 1:5), paste0("support", 1:5))
missing <- matrix(runif(n * ncol(survey)) < 0.01, n)
survey[missing] <- NA

save(survey, file = "data/survey.rda", compress = "xz", version = 2)
write.csv(survey, "inst/extdata/survey.csv", row.names = FALSE, na = "")
