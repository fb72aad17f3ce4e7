# The example data set.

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
#'   and `NA`; for each item, its factor, its loading and its answers:
#' \describe{
#'   \item{wellbeing1}{first factor, loading 0.80; leans to agreement.}
#'   \item{wellbeing2}{first factor, loading 0.75; symmetric.}
#'   \item{wellbeing3}{first factor, loading 0.70; leans strongly to agreement.}
#'   \item{wellbeing4}{first factor, loading 0.60; leans to disagreement.}
#'   \item{wellbeing5}{first factor, loading 0.55; leans mildly to agreement.}
#'   \item{workload1}{second factor, loading 0.80; symmetric.}
#'   \item{workload2}{second factor, loading 0.75; leans strongly to agreement.}
#'   \item{workload3}{second factor, loading 0.70; leans to disagreement.}
#'   \item{workload4}{second factor, loading 0.60; leans mildly to agreement.}
#'   \item{workload5}{second factor, loading 0.55; leans to agreement.}
#'   \item{support1}{third factor, loading 0.80; leans strongly to agreement.}
#'   \item{support2}{third factor, loading 0.75; leans to disagreement.}
#'   \item{support3}{third factor, loading 0.70; leans mildly to agreement.}
#'   \item{support4}{third factor, loading 0.60; leans to agreement.}
#'   \item{support5}{third factor, loading 0.55; symmetric.}
#' }
#' @source Simulated.
#' @examples
#' summary(survey$wellbeing1)
#' round(polychoric(survey)[1:5, 1:5], 2)
"survey"
