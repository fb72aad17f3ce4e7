# What the printed result says beside its table (the Monte Carlo interval,
# which positions make the count uncertain, the Heywood replicates) is in
# every output: as.data.frame(), the CSV and the JSON files.

test_that("the interval, the uncertain positions and the Heywood count reach every output", {
  x <- survey[, 1:8]
  pa <- parallel_analysis(x, nrep = 30, seed = 5, method = c("pc", "efa"), progress = FALSE)
  df <- as.data.frame(pa)
  for (m in pa$method) {
    rows <- df$method == m
    part <- varnik:::method_part(pa, m)
    expect_identical(df$lower[rows], part$lower)
    expect_identical(df$upper[rows], part$upper)
    # uncertain: a deciding position whose observed value is inside its interval
    k <- seq_along(part$observed)
    deciding <- k <= part$retained + 1L
    inside <- part$observed >= part$lower & part$observed <= part$upper & part$observed > 0
    expect_identical(df$uncertain[rows], deciding & inside, info = m)
  }
  expect_identical(attr(df, "heywood"), pa$heywood)
  expect_identical(attr(df, "notes"), summary(pa)$notes)
  expect_match(attr(df, "notes"), "Heywood", all = FALSE)

  dir <- tempfile("outputs")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  data <- file.path(dir, "items.csv")
  utils::write.csv(x, data, row.names = FALSE, na = "")
  args <- c(data, "--nrep", "30", "--seed", "5", "--method", "pc,efa")
  expect_identical(cli_in_process(c(args, "--output", file.path(dir, "pa.csv")))$status, 0L)
  expect_identical(cli_in_process(c(args, "--output", file.path(dir, "pa.json")))$status, 0L)
  csv <- utils::read.csv(file.path(dir, "pa.csv"))
  expect_identical(csv$uncertain, df$uncertain)
  expect_equal(csv$lower, df$lower, tolerance = 1e-14)
  expect_identical(csv$heywood, ifelse(df$method == "efa", pa$heywood, NA_integer_))
  j <- jsonlite::fromJSON(file.path(dir, "pa.json"))
  expect_identical(j$table$lower, df$lower)  # 17 digits where 15 do not read back
  expect_identical(j$table$upper, df$upper)
  expect_identical(j$table$uncertain, df$uncertain)
  expect_identical(j$heywood, pa$heywood)
  expect_identical(j$level, 0.95)
  # The notes as the command line words them (--nrep, not nrep =).
  expect_identical(j$notes, varnik:::result_notes(pa, 3, varnik:::cli_argument))
})
