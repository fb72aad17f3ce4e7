#' An ordinal survey with three factors
#'
#' Answers of 600 simulated respondents to 15 five-point items (1 = strongly
#' disagree to 5 = strongly agree), made with a known structure so that an
#' analysis can be checked against it: three correlated factors
#' (correlation 0.3), each behind five items with loadings from 0.80 down to
#' 0.55. The answers are normal scores cut at item-specific thresholds, most
#' of them skewed towards agreement or disagreement, and about 1% of the
#' cells are missing at random. Parallel analysis suggests three components
#' and three factors.
#'
#' The script `data-raw/make_survey.R` of the package sources made it; the
#' same data are in `system.file("extdata", "survey.csv", package =
#' "varnik")`, with empty cells for missing answers.
#'
#' @format A data frame with 600 rows and 15 integer columns, values 1 to 5
#'   and `NA`:
#' \describe{
#'   \item{wellbeing1--wellbeing5}{items of the first factor.}
#'   \item{workload1--workload5}{items of the second factor.}
#'   \item{support1--support5}{items of the third factor.}
#' }
#' @source Simulated.
#' @examples
#' summary(survey$wellbeing1)
#' round(polychoric(survey)[1:5, 1:5], 2)
"survey"
