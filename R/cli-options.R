# The program's command line: the help text, the options and their
# defaults, and the arguments split into options.

cli_usage <- "Usage: varnik-pa FILE [options]

Parallel analysis of the ordinal items (Likert-type or binary) in FILE:
the eigenvalues of their polychoric correlation matrix against those of data
sets simulated with the same margins and no association.  Prints the number
of categories of each item, the table and the suggested number of
components (--method pc) or factors (fa, efa).

FILE is a CSV file, or an SPSS (.sav, .zsav, .por), Stata (.dta) or SAS
(.sas7bdat, .xpt) file when the R package haven is installed; their value
labels are kept (--na takes labels too: --na \"Refused,No answer\") and
their declared missing values are missing answers.  A Qualtrics export is
recognised: the question-text and ImportId rows under its header are left
out (their number is printed).  A CSV file is UTF-8 text (a byte-order
mark is allowed) with one row per respondent and a header line with the
item names (--skip N skips lines above it).  Columns
are separated by commas, semicolons or tabs, whichever the header line
uses, unless --sep says which.  Empty cells and NA are missing answers.
Rows with nothing but separators are dropped (their number is printed).
Every column is an item unless --columns or --drop choose.  FILE may be
a pipe or a FIFO (varnik-pa <(command)), or - for standard input; either is
read to its end.

Options:
  --nrep N          number of simulated data sets, 1 to 2147483647 and at
                    most 2147483647 / (number of items) (default 100)
  --method pc|fa|efa
                    pc: components, eigenvalues of the correlation matrix;
                    fa: factors, eigenvalues of the reduced matrix;
                    efa: factors, the reduced matrix with the
                    communalities of a one-factor minimum-residual
                    solution, as psych's fa.parallel (default pc).
                    Several, separated by commas (--method pc,efa), are
                    analysed from the same simulated data sets, with a
                    table and a count each
  --rule quantile|mean|crawford
                    the threshold an observed eigenvalue must beat: the
                    --quantile quantile of the simulated ones, their mean
                    (Horn's rule), or the quantile at the first position
                    and the mean after it (Crawford et al.) (default
                    quantile)
  --quantile Q      quantile of the simulated eigenvalues to beat, in (0, 1]
                    (default 0.95)
  --seed N          the seed of the simulated data sets' random streams, a
                    whole number from -2147483647 to 2147483647: the same
                    as seed = N in R's parallel_analysis().  Every run
                    prints the seed it used, drawn at random when --seed
                    is not given; --seed with that number repeats the run,
                    with either generator
  --generator R|native
                    R: the simulated data sets drawn by R's generator;
                    native: by the native library's generator, each data
                    set seeded from its stream (default R)
  --criteria all|pa,rpa,cd,map,map4,ekc
                    count the factors by several criteria side by side
                    instead: parallel analysis (pa, as above), revised
                    parallel analysis (rpa: replicates of the k - 1 factor
                    model fitted to the data), comparison data (cd), the
                    minimum average partial (map) and its fourth-power
                    revision (map4), the empirical Kaiser criterion (ekc);
                    the same as retention_criteria() in R.  Prints each
                    criterion's count and table; --output writes the
                    counts, --plot each criterion's curve
  --samples N       comparison data: samples per population (default 500)
  --population N    comparison data: rows of each population (default
                    10000)
  --cores N         threads of the analysis, 1 to the number of processors
                    (default: as in R's parallel_analysis(), the R option
                    mc.cores when set, else half the cores this process
                    may use); the result is the same for any number
  --columns a,b,c   analyse only these columns (names from the header)
  --drop a,b        leave these columns out (an error naming the columns
                    that are no items gives the --drop for them all)
  --na a,b          answers that mean a missing answer, numbers or text,
                    e.g. --na 99,-9 or --na \"99,Refused\"
  --sep S           the column separator: , or ; or tab (also written
                    comma, semicolon or \\t) (default: found from the
                    header line)
  --skip N          skip N lines above the header line (a title, notes)
  --levels a,b,c    the answers of every text column, in the order of the
                    scale, e.g. --levels \"Disagree,Neutral,Agree\"; an
                    answer in double quotes may hold commas and equals
                    signs: --levels '\"1 = never\",\"2 = sometimes, rarely\"'
                    (a quote inside the quotes is written twice)
  --levels COLUMN=a,b,c
                    the answers of one text column, in order (the option
                    may be given once per column)
  --levels-file FILE, --levels-file COLUMN=FILE
                    the answers of every text column, or of one, read from
                    FILE: UTF-8 text, one answer a line, in order
  --max-categories N
                    the most categories an item may have, 2 to 2147483647
                    (default 20)
  --plot FILE       write the scree plot to FILE: .png, .pdf or .svg
  --output FILE     write the table (position, observed, mean, threshold,
                    lower and upper of its Monte Carlo interval, retained,
                    uncertain, suggested; heywood with efa; and method
                    first, with several) to FILE: .csv, or .json with the
                    suggestion, the notes and the settings
  --quiet           print only the suggestion (and warnings, which go to
                    standard error as 'varnik-pa: warning: ...' lines);
                    not the table, the blank rows dropped or the files
                    written
  --help, -h        show this text

Options take their value as the next argument or after '=' (--nrep=500).
Control characters from the file or the arguments are shown escaped
(\\x1b) in what the program prints.

Exit status: 0 on success; 1 on a data error (a file that cannot be read,
unknown columns, ragged rows, text answers without --levels, data that
cannot be analysed); 2 on a usage error (an unknown option, a missing or
bad option value, a value out of its range, a --plot or --output file that
cannot be written, which is checked before the analysis: a folder that
does not exist or cannot be written, a dangling link, a loop of links, a
device or a file in /proc or /sys).  A plot or table that fails to be
written after the analysis (a full disk) is reported last, with status 2,
once the table is printed and the other file written.  Stopped by a
signal, the program ends its workers and exits with 128 + the signal's
number: 130 for SIGINT (Ctrl-C), 143 for SIGTERM, 129 for SIGHUP.
"

# Options that take a value, with their defaults; --levels and
# --levels-file may be repeated.
cli_defaults <- list(nrep = "100", method = "pc", rule = NULL, quantile = "0.95", seed = NULL,
                     generator = NULL, cores = NULL, columns = NULL, drop = NULL, na = NULL,
                     sep = NULL, skip = "0", levels = character(0),
                     `levels-file` = character(0), `max-categories` = "20",
                     plot = NULL, output = NULL, criteria = NULL, samples = NULL,
                     population = NULL)

cli_repeated <- c("levels", "levels-file")

.int_max <- .Machine$integer.max

# An argument of parallel_analysis() written as the option that sets it,
# for the messages and notes that name one (r_argument writes it for R):
# max_categories = 20 is --max-categories 20, method = "efa" or "pc" is
# --method efa or pc, na = c(-9, 99) is --na -9,99.
cli_argument <- function(name, values = NULL, several = c("or", "vector")) {
  option <- paste0("--", gsub("_", "-", name, fixed = TRUE))
  if (is.null(values)) return(option)
  shown <- if (is.numeric(values) && !inherits(values, "AsIs")) format(values, trim = TRUE)
           else as.character(values)
  paste(option, switch(match.arg(several), or = paste(shown, collapse = " or "),
                       vector = paste(shown, collapse = ",")))
}

# The arguments as UTF-8 text: they come in the locale's encoding, and under
# a C locale names typed in UTF-8 must still match the UTF-8 header.  An
# argument that is not valid text is a usage error, shown with its bytes.
cli_arguments <- function(args) {
  bad <- which(!validUTF8(args))
  if (length(bad) > 0 && isTRUE(l10n_info()[["Latin-1"]])) {
    args[bad] <- iconv(args[bad], "latin1", "UTF-8")
    Encoding(args[bad]) <- "UTF-8"
    bad <- integer(0)
  }
  if (length(bad) > 0)
    cli_usage_error("argument ", bad[1], " is not valid UTF-8 text: '", cli_escape(args[bad[1]]),
                    "'; give names and paths in UTF-8")
  native <- Encoding(args) == "unknown"
  if (any(native)) Encoding(args)[native] <- "UTF-8"
  args
}

cli_parse <- function(args) {
  opts <- cli_defaults
  opts$file <- NULL
  opts$quiet <- FALSE
  takes_value <- names(cli_defaults)
  given <- character(0)
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    value <- NULL
    if (grepl("^--[^=]+=", a)) {  # --nrep=200
      value <- sub("^--[^=]+=", "", a)
      a <- sub("=.*$", "", a)
    }
    name <- substring(a, 3)
    if (a %in% c("--help", "-h", "--quiet")) {
      if (!is.null(value)) cli_usage_error("option ", a, " takes no value; see --help")
      if (a == "--quiet") opts$quiet <- TRUE
      else opts$help <- TRUE
      i <- i + 1L
      next
    }
    if (startsWith(a, "--") && name %in% takes_value) {
      if (is.null(value)) {
        # A value cannot be an option: "--plot --nrep 5" lacks the file name.
        # (A single "-" starts a negative number, as in --seed -5.)
        if (i == length(args) || startsWith(args[i + 1L], "--"))
          cli_usage_error("option ", a, " needs a value; see --help")
        value <- args[i + 1L]
        i <- i + 1L
      }
      if (name %in% cli_repeated) {
        opts[[name]] <- c(opts[[name]], value)
      } else {
        if (name %in% given) cli_usage_error("option ", a, " is given twice")
        given <- c(given, name)
        opts[[name]] <- value
      }
      i <- i + 1L
      next
    }
    if (startsWith(a, "-") && a != "-") cli_usage_error("unknown option ", a, "; see --help")
    if (!is.null(opts$file))
      cli_usage_error("give one data file, not several (", opts$file, ", ", a, ")")
    opts$file <- a
    i <- i + 1L
  }
  opts
}
