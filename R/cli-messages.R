# What the program prints: text escaped for a terminal, its messages on
# standard error, and the errors that end it with an exit status.

# Text fit for a terminal: control characters (ESC sequences and the like,
# C0, DEL and C1) and bytes that are not UTF-8 shown as escapes.
cli_escape <- function(text) {
  text <- as.character(text)
  bytes <- !validUTF8(text)
  if (any(bytes)) text[bytes] <- vapply(text[bytes], function(t) {
    raw <- charToRaw(t)
    paste(ifelse(raw < as.raw(0x80), rawToChar(raw, multiple = TRUE),
                 sprintf("\\x%02x", as.integer(raw))), collapse = "")
  }, "", USE.NAMES = FALSE)
  text <- enc2utf8(text)
  odd <- grepl("[\\x{01}-\\x{1f}\\x{7f}-\\x{9f}]", text, perl = TRUE)
  if (any(odd)) text[odd] <- vapply(text[odd], function(t) {
    chars <- strsplit(t, "", fixed = TRUE)[[1]]
    code <- utf8ToInt(t)
    control <- code < 32L | (code >= 127L & code < 160L)
    chars[control] <- ifelse(code[control] == 9L, "\\t",
                             ifelse(code[control] == 10L, "\\n",
                                    ifelse(code[control] == 13L, "\\r",
                                           ifelse(code[control] < 128L,
                                                  sprintf("\\x%02x", code[control]),
                                                  sprintf("\\u%04x", code[control])))))
    paste(chars, collapse = "")
  }, "", USE.NAMES = FALSE)
  text
}

# A line on standard error, in UTF-8 whatever the locale, and escaped: the
# messages quote names and answers from the file.
cli_say <- function(text) {
  writeLines(enc2utf8(paste0("varnik-pa: ", cli_escape(text))), stderr(), useBytes = TRUE)
}

# Lines on standard output, escaped as on standard error: the pieces are
# pasted into one line (several when a piece is a vector of lines).
cli_print <- function(...) {
  writeLines(cli_escape(paste0(...)), stdout(), useBytes = TRUE)
}

cli_fail <- function(..., status = 1L) {
  stop(structure(class = c("varnik_cli_exit", "error", "condition"),
                 list(message = paste0(...), call = NULL, status = status)))
}

cli_usage_error <- function(...) cli_fail(..., status = 2L)
