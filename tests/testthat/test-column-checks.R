# Common mistakes in the data given: columns that are no items, named all
# at once with advice that fits each; ordered factors in alphabetical order;
# labels of a missing answer kept as answers; a covariance matrix given as
# data; several missing-value codes in one item.

b <- survey[complete.cases(survey), 1:6]
likert <- c("Strongly disagree", "Disagree", "Neutral", "Agree", "Strongly agree")

test_that("ordered factors with their levels in alphabetical order are flagged", {
  words <- as.data.frame(lapply(b, function(v) ordered(likert[pmin(v, 5)])))
  w <- tryCatch(parallel_analysis(words, nrep = 5, progress = FALSE), warning = identity)
  expect_s3_class(w, "varnik_warning_alphabetical_levels")
  expect_identical(w$items, names(b))
  expect_match(conditionMessage(w), paste0(
    "levels are in alphabetical order.*wellbeing1 \\(Agree < Disagree < Neutral < Strongly ",
    "agree < Strongly disagree\\).*give the levels in order, e.g. factor\\(x, levels ="))
  # The same answers in the order of the scale, numbered labels, grades and
  # numbers: no warning.
  fine <- list(
    scale = lapply(b, function(v) factor(likert[pmin(v, 5)], levels = likert, ordered = TRUE)),
    numbered = lapply(b, function(v) ordered(paste0(v, " = answer"))),
    grades = lapply(b, function(v) ordered(LETTERS[v])),
    numbers = lapply(b, function(v) ordered(v)))
  for (case in names(fine))
    expect_no_warning(polychoric(as.data.frame(fine[[case]])), message = case)
})

test_that("na takes value labels, and labels of no answer kept as answers are flagged", {
  coded <- b
  coded$wellbeing1[1:4] <- 8
  coded$wellbeing1[5:6] <- 9
  labels <- c(Agree = 1, Refused = 8, `No answer` = 9)
  labelled <- coded
  labelled$wellbeing1 <- structure(as.double(coded$wellbeing1), labels = labels,
                                   class = c("haven_labelled", "vctrs_vctr", "double"))
  blanked <- b
  blanked$wellbeing1[1:6] <- NA
  truth <- polychoric(blanked)
  expect_identical(polychoric(labelled, na = c("Refused", "No answer")), truth)
  w <- tryCatch(polychoric(labelled), warning = identity)
  expect_s3_class(w, "varnik_warning_missing_labels")
  expect_identical(conditionMessage(w), paste0(
    "items with answers labelled as no answer, analysed as answers: wellbeing1 (\"Refused\", ",
    "\"No answer\"). If they mean a missing answer, declare them with ",
    "na = c(\"Refused\", \"No answer\")"))
  # As an ordered factor (haven's as_factor(ordered = TRUE) of a file read
  # with its user-missing values): "Refused" lowest, "No answer" highest.
  levels <- c("Refused", "1", "2", "3", "4", "5", "No answer")
  as_factor <- coded
  as_factor$wellbeing1 <- factor(
    ifelse(coded$wellbeing1 == 8, "Refused", ifelse(coded$wellbeing1 == 9, "No answer",
                                                    coded$wellbeing1)),
    levels = levels, ordered = TRUE)
  expect_warning(polychoric(as_factor), "wellbeing1 \\(\"Refused\", \"No answer\"\\)")
  expect_identical(polychoric(as_factor, na = c("Refused", "No answer")), truth)
  # Through haven: an SPSS file read with its user-missing values kept.
  skip_if_not_installed("haven")
  file <- tempfile(fileext = ".sav")
  on.exit(unlink(file))
  haven::write_sav(labelled, file)
  back <- haven::read_sav(file)
  expect_warning(polychoric(back), "Refused")
  expect_identical(polychoric(back, na = c("Refused", "No answer")), truth, ignore_attr = TRUE)
  expect_warning(polychoric(haven::as_factor(back, ordered = TRUE)), "Refused")
})

test_that("a covariance matrix given as data is refused, as a correlation matrix is", {
  for (m in list(cov(b), as.data.frame(cov(b)), cov(b) * 100))
    expect_error(parallel_analysis(m, nrep = 2, progress = FALSE),
                 "^x looks like a covariance matrix .*needs the answers themselves",
                 class = "varnik_error_covariance_matrix")
  # A square block of answers is data.
  expect_no_error(suppressWarnings(polychoric(b[1:6, ] + 0)))
  # On the command line the matrix is the file's, not "x".
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(cor(b), file, row.names = FALSE)
  res <- cli_in_process(c(file, "--nrep", "5"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "varnik-pa: the file looks like a correlation matrix")
})

test_that("every column that is no item is named in one message, with advice fitting it", {
  set.seed(3)
  n <- nrow(b)
  x <- data.frame(id = seq_len(n), comment = paste("said", seq_len(n)),
                  start = as.POSIXct("2024-05-01", tz = "UTC") + seq_len(n),
                  gender = factor(sample(c("female", "male"), n, TRUE)),
                  age = sample(18:80, n, TRUE), b)
  e <- tryCatch(parallel_analysis(x, nrep = 5, progress = FALSE), error = identity)
  expect_s3_class(e, "varnik_error_columns")
  expect_identical(e$drop, c("id", "comment", "start", "gender", "age"))
  said <- conditionMessage(e)
  for (part in c("all different, as an identifier's are.*: id \\(520 values\\)",
                 "free text or identifiers have: comment \\(520 different\\)",
                 "unordered factors have no order to use: gender \\(levels female, male\\)",
                 "not so: start \\(dates and times\\)",
                 "more than max_categories = 20 categories: age \\(63\\)"))
    expect_match(said, part, ignore.case = TRUE, info = part)
  expect_match(said, paste0("Leave out the columns that are not items: x\\[setdiff\\(names\\(x\\), ",
                            "c\\(\"id\", \"comment\", \"start\", \"gender\", \"age\"\\)\\)\\]$"))
  expect_match(varnik:::condition_words(e, varnik:::cli_argument),
               "more than --max-categories 20 .*--drop id,comment,start,gender,age$")
  # An identifier is one with max_categories raised too.
  expect_error(parallel_analysis(cbind(id = seq_len(n), b), nrep = 5, max_categories = 1000,
                                 progress = FALSE),
               "as an identifier's are.*: id \\(520 values\\)")
  # On the command line, from an SPSS file: the text, the identifier, the
  # date and the age in one message, with one --drop.
  skip_if_not_installed("haven")
  file <- tempfile(fileext = ".sav")
  on.exit(unlink(file))
  haven::write_sav(x[names(x) != "gender"], file)
  res <- cli_in_process(c(file, "--nrep", "5"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "free text or identifiers have: comment \\(520 different\\)")
  expect_match(res$text, "identifier's are.*: id .*start \\(dates and times\\).*age \\(63\\)")
  expect_match(res$text, "Leave out the columns that are not items: --drop comment,id,start,age")
})

test_that("several missing-value codes in one item are named at once", {
  x <- b
  x$wellbeing1[1:3] <- 99
  x$wellbeing1[4:5] <- -9
  x$wellbeing2[6] <- 999
  w <- tryCatch(polychoric(x), warning = identity)
  expect_identical(w$codes, c(-9, 99, 999))
  expect_match(conditionMessage(w), "wellbeing1 \\(-9, 99\\), wellbeing2 \\(999\\)")
  expect_identical(varnik:::all_suspect_codes(c(1:5, 99)), 99)
  expect_identical(varnik:::all_suspect_codes(c(-9, 1:5, 99)), c(-9, 99))
  expect_length(varnik:::all_suspect_codes(1:7), 0)
})

test_that("pairs never observed together name every item involved", {
  # Three blocks of four items, each block answered by other respondents:
  # 48 pairs never observed together, of every one of the 12 items.
  x <- matrix(NA_real_, 300, 12, dimnames = list(NULL, paste0("q", 1:12)))
  set.seed(1)
  for (block in 0:2)
    x[block * 100 + 1:100, block * 4 + 1:4] <- sample(1:4, 400, TRUE)
  e <- tryCatch(varnik:::prepare_items(x), error = conditionMessage)
  expect_match(e, "never observed together.* and 38 more \\(the items of these pairs: q1, q2, q3, q4, q5, q6, q7, q8, q9, q10, q11, q12\\)")
})

test_that("on the command line, text of one value is no item and --drop is quoted for the shell", {
  n <- nrow(b)
  x <- data.frame(Status = "IP Address", `Duration (in seconds)` = rep(1:130, 4),
                  Finished = TRUE, check.names = FALSE, b)
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(x, file, row.names = FALSE)
  res <- cli_in_process(c(file, "--nrep", "5"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "columns of text with a single value, which carry no information: Status")
  expect_match(res$text, "single category .*: Finished")
  expect_match(res$text, "--drop \"Status,Duration \\(in seconds\\),Finished\"", fixed = FALSE)
  expect_identical(varnik:::shell_words("a,b"), "a,b")
  expect_identical(varnik:::shell_words("say \"hi\""), "\"say \\\"hi\\\"\"")
})
