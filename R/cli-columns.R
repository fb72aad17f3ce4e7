# The columns the options choose, typed as parallel_analysis() takes
# items: numbers, logical values, and text answers made ordered factors by
# their levels.

# The items the options choose, as a data frame parallel_analysis() takes:
# numeric columns, logical ones, and text columns made ordered factors by
# their --levels.  Columns of an SPSS or Stata file that are not text go as
# they are, value labels and all.
cli_items <- function(csv, s) {
  names <- csv$names
  where <- csv$where
  at <- function(i) paste(csv$unit, csv$line[i])
  unknown_columns <- function(wanted, option) {
    unknown <- setdiff(wanted, names)
    if (length(unknown) > 0)
      cli_fail("no column ", paste0("'", unknown, "'", collapse = ", "), " (", option,
               ") in '", s$file, "'; its columns are: ", name_list(names, max = 50), where)
  }
  chosen <- cli_chosen(names, s, unknown_columns)
  unknown_columns(names(s$levels$by), "--levels")
  if (length(chosen) < 2)
    cli_fail("at least two items are needed, and ", length(chosen), " ",
             if (length(chosen) == 1) "column is" else "columns are", " left: ",
             paste(chosen, collapse = ", "), where)

  items <- vector("list", length(chosen))
  names(items) <- chosen
  untold <- character(0)
  column <- function(name) {
    j <- match(name, names)
    if (is.matrix(csv$values)) csv$values[, j] else csv$values[[j]]
  }
  missing_text <- function(v) {
    if (!is.null(s$na)) v[v %in% s$na$text] <- NA
    v
  }
  for (name in chosen) {
    v <- column(name)
    if (!is.character(v)) {
      # From an SPSS or Stata file: numbers, labelled or not, for
      # parallel_analysis() to read with the --na numbers.
      items[[name]] <- v
      next
    }
    answers <- s$levels$by[[name]]
    if (!is.null(s$na)) {
      # Text that --na names is missing whatever the column; numbers are
      # compared as numbers below.
      textual <- s$na$text[!cli_is_number(s$na$text)]
      v[v %in% textual] <- NA
    }
    if (is.null(answers)) {
      number <- cli_number(v)
      if (!is.null(number)) {
        items[[name]] <- number
        next
      }
      comma <- grep("^[+-]?[0-9]*,[0-9]+$", v)
      if (length(comma) > 0 && all(grepl("^[+-]?[0-9]*[.,]?[0-9]+$", v[!is.na(v)])))
        cli_fail("column '", name, "' holds numbers with a decimal comma ('", v[comma[1]],
                 "' on ", at(comma[1]), "); answers are read with a decimal ",
                 "point, and codes of a scale are whole numbers", where)
      stray <- which(!is.na(v) & !cli_is_number(v))
      if (length(stray) <= sum(!is.na(v)) / 2) {  # a column of numbers, but for a few
        odd <- !duplicated(v[stray])
        cli_fail("column '", name, "' holds numbers and also ",
                 name_list(sprintf("'%s' (%s)", v[stray][odd], at(stray)[odd]), max = 5),
                 ", which are not; a missing answer is an empty cell or NA",
                 if (is.null(s$na)) " (or one that --na names)", ". Correct the file, ",
                 "or leave the column out with --drop ", name, where)
      }
      truth <- toupper(v)
      if (all(truth[!is.na(v)] %in% c("TRUE", "FALSE"))) {
        items[[name]] <- truth == "TRUE"
        next
      }
      answers <- s$levels$all
      if (is.null(answers)) {
        untold <- c(untold, name)
        next
      }
    }
    if (!is.null(s$na)) {
      numeric_na <- !is.na(v) & cli_is_number(v) & !v %in% answers
      numeric_na[numeric_na] <- as.numeric(v[numeric_na]) %in% s$na$numbers
      v[numeric_na] <- NA
    }
    unmatched <- which(!is.na(v) & !v %in% answers)
    if (length(unmatched) > 0) {
      odd <- unique(v[unmatched])
      cli_fail("column '", name, "' has answers that its --levels do not list: ",
               name_list(paste0("'", odd, "'"), max = 5), " (first on ",
               at(unmatched[1]), "); the levels are: ", paste(answers, collapse = ","),
               ". Give the column its own --levels ", name, "=..., name missing answers ",
               "with --na, or leave the column out with --drop ", name)
    }
    items[[name]] <- factor(v, levels = answers, ordered = TRUE)
  }
  if (length(untold) > 0) {
    answers_of <- function(name) {
      v <- missing_text(column(name))
      v[!is.na(v)]
    }
    # Text with a different value in (nearly) every row is an identifier or
    # a comment, not an item waiting for its levels.
    free <- untold[vapply(untold, function(name) {
      v <- answers_of(name)
      k <- length(unique(v))
      k > s$max_categories || (length(v) >= .identifier_rows && k == length(v))
    }, NA)]
    # Text of one value (or none) is no item either.
    constant <- untold[vapply(untold, function(name) length(unique(answers_of(name))) < 2, NA)]
    scales <- setdiff(untold, c(free, constant))
    said <- character(0)
    if (length(constant) > 0)
      said <- paste0("columns of text with a single value, which carry no information: ",
                     name_list(constant, max = Inf))
    if (length(free) > 0)
      said <- c(said, paste0("columns of text with as many different values as free text or ",
                     "identifiers have: ", name_list(sprintf("%s (%d different)", free,
                     vapply(free, function(name) length(unique(answers_of(name))), 0L)),
                     max = Inf)))
    if (length(scales) > 0) {
      # The first column's answers as they come in the file, for the user to
      # put in order.
      found <- unique(answers_of(scales[1]))
      shown <- paste(c(utils::head(found, 8), if (length(found) > 8) "..."), collapse = ",")
      said <- c(said, paste0(
        "columns of text answers need their order: ", name_list(scales, max = Inf),
        ". Give the answers in the order of the scale with --levels a,b,c (every text ",
        "column) or --levels COLUMN=a,b,c (one column); ", scales[1], " has ",
        length(found), " answers, here as they come in the file: --levels \"", scales[1],
        "=", shown, "\" (put them in order)"))
    }
    # The other columns that cannot be analysed are named in the same
    # message, with one --drop for all that are no items.
    others <- cli_other_problems(items[setdiff(chosen, untold)], csv$rows, s)
    cli_fail(sentences_words(c(said, others$sentences)),
             if (length(scales) > 0) ". Or leave" else ". Leave",
             " out the columns that are not items: --drop ",
             shell_words(paste(c(free, constant, others$drop, scales), collapse = ",")), where)
  }
  # Built directly: data.frame() would translate UTF-8 names under a C locale.
  structure(items, row.names = c(NA_integer_, -csv$rows), class = "data.frame")
}

# What the analysis would refuse in the items other than the text columns
# without an order: its sentences (as the options name the arguments) and
# the columns to leave out; nothing when it would take them, or stop for
# another reason.
cli_other_problems <- function(items, rows, s) {
  none <- list(sentences = character(0), drop = character(0))
  if (length(items) < 2) return(none)
  frame <- structure(items, row.names = c(NA_integer_, -rows), class = "data.frame")
  na <- if (!is.null(s$na)) s$na$text
  e <- tryCatch(suppressWarnings(prepare_items(frame, s$max_categories, na = na)),
                error = identity)
  if (inherits(e, "varnik_error_columns"))
    return(list(sentences = e$sentences(cli_argument), drop = e$drop))
  if (inherits(e, "varnik_error_max_categories"))
    return(list(sentences = condition_words(e, cli_argument), drop = e$items))
  none
}

# The columns --columns and --drop leave, in order.
cli_chosen <- function(names, s, unknown_columns = function(wanted, option) NULL) {
  chosen <- names
  if (!is.null(s$columns)) {
    unknown_columns(s$columns, "--columns")
    chosen <- s$columns
  }
  if (!is.null(s$drop)) {
    unknown_columns(s$drop, "--drop")
    chosen <- setdiff(chosen, s$drop)
  }
  chosen
}

# The column as numbers, or NULL when a value is not a number.
cli_number <- function(v) {
  if (!all(cli_is_number(v), na.rm = TRUE)) return(NULL)
  suppressWarnings(as.numeric(v))
}

# Whether each value reads as a number (NA for NA); as.numeric() would take
# hex codes too.
cli_is_number <- function(v) {
  ok <- !is.na(suppressWarnings(as.numeric(v))) & !startsWith(v, "0x") & !startsWith(v, "0X")
  ok[is.na(v)] <- NA
  ok
}
