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

test_that("the share of missing cells on survey's page is the data's", {
  text <- rendered("survey")
  share <- regmatches(text, regexec("about ([0-9.]+)% of the\\s+cells are missing", text))[[1]]
  expect_length(share, 2)
  # "about" a whole percentage: the data's share rounds to it
  expect_lt(abs(as.numeric(share[2]) - 100 * mean(is.na(survey))), 0.5)
})

test_that("the methods' page documents every element of summary()'s value", {
  pa <- parallel_analysis(survey[, 1:6], nrep = 3, progress = FALSE)
  value <- rendered("varnik_pa-methods")
  value <- substring(value, regexpr("Value:", value, fixed = TRUE))
  for (element in names(summary(pa)))
    expect_match(value, paste0("\u2018", element, "\u2019|'", element, "'"), info = element)
})
