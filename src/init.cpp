// init.cpp: the routines R calls with .Call, registered when the package
// loads, so that R reaches them through the registration table and never by
// searching the shared object's symbols.
//
// Add a routine with one line in the table below: CALL_ROUTINE(name, number
// of arguments).  Routines only the package's own R code calls are declared
// in boundary.h without VARNIK_EXPORT (hidden) and are reached through the
// registration alone; R code calls them as .Call(name, ...), the name being
// the symbol object useDynLib(.registration = TRUE) makes in the namespace.
#include "boundary.h"

#include <R_ext/Rdynload.h>

namespace {

// Through void (*)(), the one function type compilers accept a cast from
// any other without a warning.
#define CALL_ROUTINE(name, arguments) \
  { #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), arguments }

const R_CallMethodDef callRoutines[] = {
    CALL_ROUTINE(Cpolychoric, 5),
    CALL_ROUTINE(varnik_correlation, 3),
    CALL_ROUTINE(varnik_analysis, 9),
    CALL_ROUTINE(varnik_draw, 3),
    CALL_ROUTINE(varnik_eigenvalues, 1),
    CALL_ROUTINE(varnik_communalities, 1),
    CALL_ROUTINE(varnik_signals, 1),
    CALL_ROUTINE(varnik_scan_columns, 3),
    CALL_ROUTINE(varnik_complete_row, 1),
    CALL_ROUTINE(varnik_file_type, 1),
    CALL_ROUTINE(varnik_read_stream, 1),
    CALL_ROUTINE(varnik_factor_draw, 3),
    CALL_ROUTINE(varnik_factor_replicates, 7),
    CALL_ROUTINE(varnik_cd_population, 5),
    CALL_ROUTINE(varnik_cd_samples, 11),
    CALL_ROUTINE(varnik_cd_search, 7),
    CALL_ROUTINE(varnik_paf, 2),
    CALL_ROUTINE(varnik_release_threads, 0),
    {nullptr, nullptr, 0}};

#undef CALL_ROUTINE

}  // namespace

// No parked thread may outlive the code it runs: .onUnload calls this
// before the shared object goes.
extern "C" SEXP varnik_release_threads() {
  varnik::releaseTeam();
  return R_NilValue;
}

extern "C" VARNIK_EXPORT void R_init_varnik(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, callRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
