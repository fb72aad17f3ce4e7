# Columns that are not items, and items whose levels are likely wrong: one
# refusal that names every column that cannot be analysed, each with the
# advice that fits it, and warnings for ordered factors whose levels are in
# alphabetical order or hold a label for a missing answer.

# Fewer observed values than this that are all different say nothing: a
# short item can have as many categories as answers.
.identifier_rows <- 20L

# Whether a message is being written for the command line (its arguments
# are options) rather than for R.
cli_words <- function(arg) startsWith(arg("x"), "--")

# What kind of column, in a few words, for the columns that are neither
# numbers nor factors.
column_class_words <- function(v) {
  if (inherits(v, "POSIXt")) return("dates and times")
  if (inherits(v, "Date")) return("dates")
  if (inherits(v, "difftime")) return("durations")
  if (inherits(v, "hms")) return("times of day")
  if (is.list(v)) return("a list")
  class(v)[1]
}

# The problems of the columns that cannot be analysed, as a list of
# sentences each with the columns it names, and the columns that look like
# no item at all (to be left out).  kind, levels and infinite are as
# prepare_items finds them; column(j) gives column j's values (missing
# answers NA).
column_problems <- function(kind, levels, infinite, names, column, max_categories) {
  p <- length(kind)
  categories <- lengths(levels)
  # The common case, told at once: items of numbers or ordered factors,
  # each with 2 to max_categories categories, too few for an identifier.
  if (all(kind == "number" | kind == "ordered") && !any(infinite) && min(categories) >= 2L &&
      max(categories) <= max_categories && max(categories) < .identifier_rows)
    return(list(problems = list(), drop = character(0), many = logical(p),
                categories = categories))
  recoded <- kind %in% c("number", "ordered") & !infinite
  observed <- rep(NA_integer_, p)
  wide <- which(recoded & categories >= .identifier_rows)
  for (j in wide) observed[j] <- sum(!is.na(column(j)))
  identifier <- recoded & !is.na(observed) & categories == observed
  text <- which(kind == "character")
  distinct <- vapply(text, function(j) {
    v <- column(j)
    length(unique(v[!is.na(v)]))
  }, 0L)
  counted <- vapply(text, function(j) sum(!is.na(column(j))), 0L)
  free <- logical(p)
  free[text] <- distinct > max_categories | (counted >= .identifier_rows & distinct == counted)
  answers <- kind == "character" & !free
  many <- recoded & !identifier & categories > max_categories
  empty <- recoded & categories == 0L
  single <- recoded & categories == 1L
  other <- which(kind == "other")
  unordered <- which(kind == "factor")

  out <- list()
  add <- function(what, columns, words) out[[what]] <<- list(columns = columns, words = words)
  if (any(identifier))
    add("identifier", names[identifier], function(arg) paste0(
      "columns whose values are all different, as an identifier's are (an item's answers ",
      "repeat): ", name_list(sprintf("%s (%d values)", names[identifier], categories[identifier]),
                             max = Inf)))
  if (any(free))
    add("free_text", names[free], function(arg) paste0(
      "columns of text with as many different values as free text or identifiers have: ",
      name_list(sprintf("%s (%d different)", names[text][free[text]], distinct[free[text]]),
                max = Inf)))
  if (any(answers))
    add("character", names[answers], function(arg) paste0(
      "character items cannot be ordered: ", name_list(names[answers], max = Inf),
      ". Convert them to ordered factors with the levels in the order of the scale, ",
      "e.g. factor(x, levels = c(\"low\", \"mid\", \"high\"), ordered = TRUE)"))
  if (length(unordered) > 0) {
    with_levels <- vapply(unordered, function(j) {
      l <- base::levels(column(j))
      paste0(names[j], " (levels ", paste(utils::head(l, 4), collapse = ", "),
             if (length(l) > 4) ", ...", ")")
    }, "")
    add("factor", names[unordered], function(arg) paste0(
      "unordered factors have no order to use: ", name_list(with_levels, max = Inf),
      ". If they are items, make them ordered factors with the levels in the order of the ",
      "scale (alphabetical order is rarely the order of a scale), ",
      "e.g. factor(x, levels = c(\"low\", \"mid\", \"high\"), ordered = TRUE); if not ",
      "(a group, a gender), leave them out"))
  }
  if (length(other) > 0) {
    with_class <- vapply(other, function(j)
      sprintf("%s (%s)", names[j], column_class_words(column(j))), "")
    add("other", names[other], function(arg) paste0(
      "items must be numeric, integer, logical or ordered factors; not so: ",
      name_list(with_class, max = Inf)))
  }
  if (any(infinite))
    add("infinite", names[infinite], function(arg) paste0(
      "items with infinite values: ", name_list(names[infinite], max = Inf),
      ". Set them to NA if they are missing"))
  if (any(empty))
    add("empty", names[empty], function(arg) paste0(
      "items with no observed value: ", name_list(names[empty], max = Inf)))
  if (any(single))
    add("single", names[single], function(arg) paste0(
      "items with a single category carry no information about association: ",
      name_list(names[single], max = Inf), ". Leave them out"))
  if (any(many))
    add("max_categories", names[many], function(arg) paste0(
      "items with more than ", arg("max_categories", max_categories), " categories: ",
      name_list(sprintf("%s (%d)", names[many], categories[many]), max = Inf),
      ". They look continuous; polychoric correlations are for ordinal items ",
      "(raise ", arg("max_categories"), " if they really are ordinal)"))
  list(problems = out,
       drop = names[identifier | free | many | single | seq_len(p) %in% c(unordered, other)],
       many = many, categories = categories)
}

# One error naming every column that cannot be analysed.  Too many
# categories alone keeps its own class and words; with other problems, the
# error is of class varnik_error_columns (and varnik_error_max_categories
# when some column has too many categories), with the columns of each
# problem in `problems` and those to leave out in `drop`.
refuse_columns <- function(found, max_categories, is_frame = TRUE) {
  problems <- found$problems
  if (length(problems) == 0) return(invisible())
  many <- found$many
  if (identical(names(problems), "max_categories"))
    varnik_error("max_categories", problems[[1]]$words, max_categories = max_categories,
                 items = problems[[1]]$columns,
                 categories = unname(found$categories[many]))
  drop <- found$drop
  sentences <- function(arg) sentences_words(vapply(problems, function(p) p$words(arg), ""))
  words <- function(arg) {
    text <- sentences(arg)
    if (length(drop) == 0) return(text)
    paste0(text, ". Leave out the columns that are not items: ", drop_words(arg, drop, is_frame))
  }
  condition <- varnik_condition("error", "columns", words, sentences = sentences,
                                problems = lapply(problems, `[[`, "columns"), drop = drop,
                                max_categories = max_categories)
  if (any(many)) class(condition) <- append(class(condition), "varnik_error_max_categories", 1)
  stop(condition)
}

# A value as a shell takes it: in double quotes when it holds more than
# letters, digits and . _ , - (a name with spaces, brackets, quotes).
shell_words <- function(value) {
  if (!grepl("[^A-Za-z0-9._,-]", value)) return(value)
  paste0("\"", gsub("([\"$`\\\\])", "\\\\\\1", value), "\"")
}

# Sentences joined into one text, those after the first with a capital.
sentences_words <- function(said) {
  later <- seq_along(said) > 1
  said[later] <- paste0(toupper(substring(said[later], 1, 1)), substring(said[later], 2))
  paste(said, collapse = ". ")
}

# How to leave columns out: the option on the command line, indexing in R.
drop_words <- function(arg, drop, is_frame = TRUE) {
  if (cli_words(arg)) return(paste0("--drop ", shell_words(paste(drop, collapse = ","))))
  quoted <- paste0("\"", drop, "\"", collapse = ", ")
  if (length(drop) > 1) quoted <- paste0("c(", quoted, ")")
  if (is_frame) sprintf("x[setdiff(names(x), %s)]", quoted)
  else sprintf("x[, setdiff(colnames(x), %s)]", quoted)
}

# Labels that mean no answer was given, as survey tools and SPSS files name
# them (in lower case).
.missing_labels <- c(
  "refused", "refusal", "refuse to answer", "refused to answer", "no answer", "not answered",
  "don't know", "dont know", "do not know", "don't know/refused", "dk", "dk/na", "dk/ref",
  "n/a", "na", "not applicable", "missing", "prefer not to say", "prefer not to answer",
  "skipped", "not asked", "no response", "nonresponse", "non-response")

is_missing_label <- function(labels) {
  tolower(gsub("\u2019", "'", labels, fixed = TRUE)) %in% .missing_labels
}

# Whether the levels of an ordered factor are in alphabetical order, as
# ordered() and factor(ordered = TRUE) give them when no levels are named,
# and are words: three or more levels, not numbers, not single letters
# (grades A to F are alphabetical and in order), not numbered.
alphabetical_levels <- function(labels) {
  labels <- labels[!is.na(labels)]
  if (length(labels) < 3 || is.unsorted(labels)) return(FALSE)
  !any(grepl("[0-9]", labels)) && !all(nchar(labels) <= 1)
}

# Warnings about items that are analysed as given but are likely not what
# the user meant: ordered factors whose levels are in alphabetical order,
# and labels of a missing answer kept as answers (an ordered factor's level,
# or a value label of a labelled column that was not declared missing).
# x is the data frame as given; values the columns after declaring the
# missing answers; kind and levels (the values or levels each item uses) as
# prepare_items finds them.
warn_item_levels <- function(x, values, kind, names, levels) {
  if (!is.data.frame(x)) return(invisible())
  labelled <- which(kind == "number")
  labelled <- labelled[vapply(labelled, function(j) is_labelled(x[[j]]), NA)]
  ordered <- which(kind == "ordered")
  if (length(ordered) == 0 && length(labelled) == 0) return(invisible())
  # the levels an ordered factor uses, in order (as prepare_items found them)
  used <- unname(levels[ordered])
  words <- vapply(used, alphabetical_levels, NA)
  if (any(words)) {
    alphabetical <- ordered[words]
    shown <- vapply(used[words], function(l) paste0(
      paste(utils::head(l, 5), collapse = " < "), if (length(l) > 5) " < ..."), "")
    shown <- paste0(names[alphabetical], " (", shown, ")")
    varnik_warning("alphabetical_levels", function(arg) paste0(
      "ordered factors whose levels are in alphabetical order, as ordered() and ",
      "factor(ordered = TRUE) give them when no levels are named: ", name_list(shown),
      ". Alphabetical order is rarely the order of a scale: if it is not, give the levels ",
      "in order, e.g. factor(x, levels = c(\"Disagree\", \"Neutral\", \"Agree\"), ",
      "ordered = TRUE)"),
      items = names[alphabetical])
  }
  # The labels of values still taken as answers (a tagged NA is missing).
  value_labels <- lapply(labelled, function(j) {
    l <- attr(x[[j]], "labels", exact = TRUE)
    v <- values[[j]]
    if (length(l) == 0 || is.null(names(l))) return(character(0))
    names(l)[!is.na(l) & l %in% v[!is.na(v)]]
  })
  columns <- c(ordered, labelled)
  labels <- c(used, value_labels)
  every <- unique(unlist(labels))
  said <- every[is_missing_label(every)]
  if (length(said) == 0) return(invisible())
  found <- lapply(labels, function(l) l[l %in% said])
  some <- lengths(found) > 0
  order <- order(columns[some])
  items <- columns[some][order]
  shown <- vapply(found[some][order], function(l) paste0("\"", l, "\"", collapse = ", "), "")
  said <- unique(unlist(found[some][order]))
  varnik_warning("missing_labels", function(arg) paste0(
    "items with answers labelled as no answer, analysed as answers: ",
    name_list(paste0(names[items], " (", shown, ")")),
    ". If they mean a missing answer, declare them with ", arg("na", said, "vector")),
    items = names[items], labels = said)
}
