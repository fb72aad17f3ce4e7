# The program run in this process: its exit status and what it printed on
# standard output and standard error.
cli_in_process <- function(args) {
  status <- NULL
  said <- character(0)
  out <- utils::capture.output(said <- utils::capture.output(
    status <- varnik:::cli_main(args), type = "message"))
  list(status = status, text = paste(c(out, said), collapse = "\n"))
}
