# The help pages as R renders them from the installed package: code and
# links, not the markdown of their roxygen sources.
db <- tools::Rd_db("varnik")

rendered <- function(page, type = c("txt", "html")) {
  type <- match.arg(type)
  out <- tempfile(fileext = paste0(".", type))
  on.exit(unlink(out))
  rd <- db[[paste0(page, ".Rd")]]
  if (type == "txt") tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
  else tools::Rd2HTML(rd, out = out, package = "varnik", dynamic = TRUE)
  paste(readLines(out, encoding = "UTF-8"), collapse = "\n")
}

test_that("every help page renders without markdown left in its text", {
  expect_true(length(db) >= 6)
  for (page in sub("\\.Rd$", "", names(db))) {
    text <- rendered(page)
    expect_false(grepl("`", text, fixed = TRUE), info = page)
    expect_false(grepl("\\[[[:alnum:]_.:]+(\\(\\))?\\]", text), info = page)
  }
})

test_that("parallel_analysis's page shows code and links", {
  html <- rendered("parallel_analysis", "html")
  expect_match(html, "<code><a href=\"[^\"]*polychoric[^\"]*\">polychoric\\(\\)</a></code>")
  expect_match(html, "<code><a href=\"[^\"]*makeCluster[^\"]*\">parallel::makeCluster\\(\\)</a></code>")
  expect_match(html, "<code>NA</code>")
  text <- rendered("parallel_analysis")
  expect_match(text, "See\\s+.polychoric\\(\\).\\s+for how items are recoded")
  # the value's seed element reads as a sentence
  expect_match(text, "the seed of the replicates' streams,\\s+which repeats them when\\s+given as the argument")
  expect_no_match(text, "seed =\\s+.?\\s*it repeats")
})

test_that("the range of max_categories on the help pages is the one the functions enforce", {
  for (page in c("polychoric", "parallel_analysis"))
    expect_match(rendered(page), "max_categories:[^:]*whole number from 2 to\\s+2147483647",
                 info = page)
  binary <- data.frame(a = c(0, 1, 0, 1, 1, 0, 1, 0), b = c(0, 0, 1, 1, 1, 0, 1, 1),
                       c = c(1, 0, 1, 1, 0, 0, 1, 0))
  calls <- list(polychoric = function(m) polychoric(binary, max_categories = m),
                parallel_analysis = function(m) parallel_analysis(binary, nrep = 2,
                                                                  max_categories = m,
                                                                  progress = FALSE))
  refused <- "max_categories must be a whole number from 2 to 2147483647"
  for (name in names(calls)) {
    call <- calls[[name]]
    expect_error(call(1), refused, info = name)
    expect_error(call(.Machine$integer.max + 1), refused, info = name)
    expect_no_error(suppressWarnings(call(2)))
    expect_no_error(suppressWarnings(call(.Machine$integer.max)))
  }
})

test_that("survey's page gives the share of missing cells", {
  expect_match(rendered("survey"), "about 1% of the\\s+cells are missing")
})

test_that("the methods' page documents every element of summary()'s value", {
  pa <- parallel_analysis(survey[, 1:6], nrep = 3, progress = FALSE)
  value <- rendered("varnik_pa-methods")
  value <- substring(value, regexpr("Value:", value, fixed = TRUE))
  for (element in names(summary(pa)))
    expect_match(value, paste0("\u2018", element, "\u2019|'", element, "'"), info = element)
})

test_that("NEWS describes the first release as it is", {
  file <- system.file("NEWS.md", package = "varnik")
  skip_if(file == "", "NEWS.md is not installed")
  news <- paste(readLines(file, encoding = "UTF-8"), collapse = " ")
  expect_no_match(news, "no longer|\\bnow\\b|\\b[Nn]ew\\b")
  # what it says of identical items holds
  expect_match(news, "Identical items give 0.999 or more \\(0.99996 for a\\s+copy of a five-point item")
  a <- survey[, 1]
  r <- polychoric(cbind(a, a, -a))
  expect_gte(r[1, 2], 0.999)
  expect_identical(round(r[1, 2], 5), 0.99996)
  expect_identical(r[1, 3], -r[1, 2])
})

test_that("the vignette tells how each generator shares out the replicates", {
  rmd <- system.file("doc", "parallel-analysis.Rmd", package = "varnik")
  skip_if(rmd == "", "the vignette is not installed")
  text <- paste(readLines(rmd, encoding = "UTF-8"), collapse = " ")
  expect_no_match(text, "one process start per worker")
  expect_match(text, "With the default generator \\(`generator = \"R\"`\\) the observed matrix is\\s+computed once")
  expect_match(text, "With\\s+`generator = \"native\"` each worker instead makes one native call")
  expect_match(text, "cl = \"future\"", fixed = TRUE)
})
