# Conditions that name an argument of the caller, and how a message names
# one.  A message that tells the user which argument to change is made by a
# function of the way arguments are written: in R, `max_categories = 20`;
# the command line takes the same settings as options and calls them
# `--max-categories 20`.  The condition keeps that function beside its
# message, and its class says what went wrong (varnik_error_<what>,
# varnik_warning_<what>), so a front end can word it its own way or handle
# it without reading the text.

# An argument as R code writes it: `name`, `name = value`, and for several
# values `name = "a" or "b"` (alternatives) or `name = c(1, 2)` (a vector).
# Values given as I(text) are shown as they are (a number with its commas).
r_argument <- function(name, values = NULL, several = c("or", "vector")) {
  if (is.null(values)) return(name)
  shown <- if (inherits(values, "AsIs")) as.character(values)
           else if (is.character(values)) paste0("\"", values, "\"")
           else format(values, trim = TRUE)
  if (length(shown) == 1) return(paste0(name, " = ", shown))
  switch(match.arg(several),
         or = paste0(name, " = ", paste(shown, collapse = " or ")),
         vector = paste0(name, " = c(", paste(shown, collapse = ", "), ")"))
}

# A condition of class varnik_<type>_<what>, whose message is
# words(r_argument); `...` are the values it is about, as fields.
varnik_condition <- function(type, what, words, ..., call = NULL) {
  structure(class = c(paste0("varnik_", type, "_", what), paste0("varnik_", type), type,
                      "condition"),
            list(message = words(r_argument), call = call, words = words, ...))
}

varnik_error <- function(what, words, ...) stop(varnik_condition("error", what, words, ...))

varnik_warning <- function(what, words, ...) {
  warning(varnik_condition("warning", what, words, ...))
}

# The message of a condition, its arguments written by `argument` (a
# function like r_argument) when the condition can say it so.
condition_words <- function(condition, argument) {
  if (is.function(condition$words)) condition$words(argument) else conditionMessage(condition)
}

# The call the user made of one of the package's functions (the outermost
# one, as parallel_analysis() calls polychoric code), NULL outside any.
# The native routines raise their errors in it: R would name the internal
# function that made the .Call.
user_call <- function() {
  ns <- topenv(environment(user_call))
  exported <- mget(getNamespaceExports(ns), envir = ns, mode = "function",
                   ifnotfound = list(NULL))
  exported <- Filter(is.function, exported)
  for (i in seq_len(sys.nframe() - 1L)) {
    f <- sys.function(i)
    if (any(vapply(exported, identical, NA, f))) return(sys.call(i))
  }
  NULL
}
