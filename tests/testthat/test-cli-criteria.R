# varnik-pa --criteria, run in this process through cli_main().

cli <- function(args) {
  status <- NULL
  text <- utils::capture.output(status <- varnik:::cli_main(args), type = "output")
  list(status = status, text = paste(text, collapse = "\n"))
}

# A new folder holding survey.csv, the example survey.
survey_folder <- function() {
  dir <- tempfile("criteria")
  dir.create(dir)
  utils::write.csv(survey, file.path(dir, "survey.csv"), row.names = FALSE, na = "")
  dir
}

test_that("--criteria prints every criterion's count and writes them", {
  dir <- survey_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "survey.csv")
  out <- file.path(dir, "counts.json")
  run <- cli(c(file, "--criteria", "all", "--nrep", "20", "--samples", "30",
               "--population", "2000", "--seed", "3", "--output", out))
  expect_identical(run$status, 0L)
  for (name in c("parallel analysis", "revised parallel analysis", "comparison data",
                 "minimum average partial", "MAP, fourth powers", "empirical Kaiser criterion"))
    expect_match(run$text, name, fixed = TRUE)
  json <- jsonlite::fromJSON(out)
  rc <- retention_criteria(survey, nrep = 20, samples = 30, population = 2000, seed = 3,
                           cores = 1, progress = FALSE)
  expect_identical(unlist(json$retained), rc$retained)
  csv <- file.path(dir, "counts.csv")
  run <- cli(c(file, "--criteria", "map,ekc", "--output", csv, "--quiet"))
  expect_identical(run$status, 0L)
  expect_identical(read.csv(csv)$criterion, c("map", "ekc"))
  expect_match(run$text, "^minimum average partial: [0-9]+\nempirical Kaiser criterion: [0-9]+$")
})

test_that("--criteria refuses what it does not know", {
  run <- cli(c("x.csv", "--criteria", "pa,kaiser"))
  expect_identical(run$status, 2L)
  expect_match(varnik:::cli_usage, "--criteria all|pa,rpa,cd,map,map4,ekc", fixed = TRUE)
})

test_that("--criteria writes its table when its plot fails, then fails saying why", {
  dir <- survey_folder()
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "survey.csv")
  plot <- varnik:::cli_plot
  utils::assignInNamespace("cli_plot", function(x, path, kind)
    varnik:::cli_fail("cannot write the plot to '", path, "': the disk is full", status = 2L),
    "varnik")
  on.exit(utils::assignInNamespace("cli_plot", plot, "varnik"), add = TRUE)
  csv <- file.path(dir, "counts.csv")
  run <- cli(c(file, "--criteria", "map,ekc", "--plot", file.path(dir, "counts.png"),
               "--output", csv))
  expect_identical(run$status, 2L)
  expect_identical(read.csv(csv)$criterion, c("map", "ekc"))
  expect_match(run$text, "Table written to .*counts.csv")
  expect_no_match(run$text, "Plot written")
})
