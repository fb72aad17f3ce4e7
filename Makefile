# make (or make help) lists the targets below; make test is what CI runs.
SHELL := /bin/bash
RLIB  := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build-native
JOBS  := $(shell nproc 2>/dev/null || echo 2)
export R_LIBS := $(RLIB)

.PHONY: help setup native native-test install r-test slurm-test check docs-check document builds i386 configure-test test demo bench accuracy clean

help:
	@echo "make test         every suite: native tests, R tests, Slurm tests, docs-check, R CMD check --as-cran, configure, builds, i386, reliability"
	@echo "make demo         a parallel analysis of the example survey, with scree.png"
	@echo "make native-test  the GoogleTest suites (CTest) of the CMake build in build-native/"
	@echo "make r-test       installs the package into .rlib and runs the testthat suite"
	@echo "make slurm-test   the analysis through a private one-node Slurm (daemons started as root)"
	@echo "make check        R CMD check --as-cran of a freshly built tarball, offline"
	@echo "make docs-check   man/ and NAMESPACE up to date with the roxygen comments in R/"
	@echo "make builds       no warning from g++ or clang++ (-Wall -Wextra -pedantic); LTO and clang++ installs agree"
	@echo "make configure-test  configure with a warning linker and with GSL in a prefix of its own"
	@echo "make i386         the package built and its numerical tests run on 32-bit x86 (a Debian i386 root, chroot)"
	@echo "make reliability  sanitize, valgrind, fuzz and soak (about 5 minutes):"
	@echo "  make sanitize   the native tests under AddressSanitizer and UBSan (clang)"
	@echo "  make tsan       the analysis's thread pool under ThreadSanitizer (clang)"
	@echo "  make valgrind   R under valgrind memcheck over the native boundary"
	@echo "  make fuzz       fuzz-native (libFuzzer, FUZZ_SECONDS) and fuzz-r (FUZZ_R_SECONDS)"
	@echo "  make soak       1000 calls in one R process; memory must stay flat"
	@echo "make bench        varnik against the R peers (VARNIK_BENCH_SKIP_SLOW=1: no fa.parallel, no native rows)"
	@echo "make accuracy     the retention criteria's accuracy study (long: ACCURACY_SETS, ACCURACY_CELLS; bench/accuracy.R)"
	@echo "make install      the package into .rlib only"
	@echo "make document     regenerates man/ and NAMESPACE from the roxygen comments"
	@echo "make setup        what every target needs: Debian packages where apt-get is, else a list of what to install"
	@echo "make clean        removes the builds, .rlib and the check output"

# ---- build and test
# Each target first makes sure of what it needs (tools/setup, by group): on
# Debian the missing packages are installed, elsewhere they are listed.

SETUP := bash tools/setup

setup:
	$(SETUP)

native:
	$(SETUP) native
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

native-test: native
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

install:
	$(SETUP) build
	bash tools/install $(RLIB)

r-test: install
	$(SETUP) r-test
	Rscript tools/run-tests.R

# The tests that start daemons (a Slurm, as root): not in r-test.
slurm-test: install
	$(SETUP) r-test
	VARNIK_SLURM_TESTS=true Rscript tools/run-tests.R slurm

check:
	$(SETUP) build r-test check
	bash tools/check

# The LTO and clang++ builds are installed beside the default one in .rlib.
builds: install
	$(SETUP) builds
	bash tools/builds $(RLIB)

# configure against a linker that warns and GSL in a prefix of its own.
configure-test:
	$(SETUP) build configure-test
	bash tools/configure-test

# A Debian i386 root (debootstrap, kept in /var/cache/varnik between runs
# and clones): the package built there, its tests run, its numbers set
# against the x86-64 build's.
i386: install
	$(SETUP) i386
	bash tools/i386 $(RLIB)

# roxygen2 into a copy of the sources, compared with man/ and NAMESPACE
docs-check:
	$(SETUP) document
	Rscript tools/document.R --check

document:
	$(SETUP) document
	Rscript tools/document.R

test: native-test r-test slurm-test docs-check check configure-test builds i386 reliability
	@echo "make test: all suites passed"

demo: install
	Rscript inst/bin/varnik-pa inst/extdata/survey.csv --nrep 200 --seed 1 --plot scree.png
	@echo 'Next (README, "A first analysis"): in R, library(varnik, lib.loc = ".rlib"); on the command line, .rlib/varnik/bin/varnik-pa --help'

# The R peers are installed first (Debian packages); set VARNIK_BENCH_SKIP_SLOW=1
# to leave out psych::fa.parallel, which takes over a minute.
# The rows marked before / after compare with the package as it was at
# BENCH_BEFORE, installed in .rlib-before; BENCH_BEFORE= leaves them out.
BENCH_BEFORE ?= 98aec0d
bench: install
	$(SETUP) bench
	if [ -n "$(BENCH_BEFORE)" ]; then bash tools/install-commit $(BENCH_BEFORE) $(CURDIR)/.rlib-before; fi
	VARNIK_BENCH_BEFORE=$(if $(BENCH_BEFORE),$(CURDIR)/.rlib-before) Rscript bench/run.R
	Rscript bench/criteria.R

# The accuracy study of the retention criteria; its full size takes days of
# one core, so it is not part of make test (a reduced version is, among the
# R tests).  bench/accuracy.R says how to run part of it.
accuracy: install
	$(SETUP) bench
	Rscript bench/accuracy.R

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz build-valgrind.log $(RLIB) .rlib-before varnik.Rcheck varnik_*.tar.gz
	sh ./cleanup

# ---- reliability: sanitizers, valgrind, fuzzing and a soak (see make help)
SANITIZE_BUILD := $(CURDIR)/build-sanitize
FUZZ_BUILD     := $(CURDIR)/build-fuzz
FUZZ_SECONDS   ?= 30
FUZZ_R_SECONDS ?= 90
R_HOME_DIR     := $(shell R RHOME 2>/dev/null)

.PHONY: reliability sanitize tsan valgrind fuzz fuzz-native fuzz-r soak

reliability: sanitize tsan valgrind fuzz soak
	@echo "make reliability: sanitizers, valgrind, fuzzing and soak passed"

sanitize:
	$(SETUP) native reliability
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARNIK_SANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j$(JOBS)

# The pool of the whole analysis, and the threads kept between calls, under
# ThreadSanitizer (clang): any report of a data race fails the run (the
# fork test is left out: ThreadSanitizer does not follow a threaded fork).
TSAN_BUILD := $(CURDIR)/build-tsan
tsan:
	$(SETUP) native reliability
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARNIK_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) --target internal_test_pool internal_test_team -j$(JOBS)
	cd $(TSAN_BUILD) && R_HOME=$(R_HOME_DIR) TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ./internal_test_pool
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ./internal_test_team --gtest_filter=-Team.AForkedChild*

valgrind: install
	$(SETUP) reliability
	VARNIK_SKIP_INSTALL=1 bash tools/valgrind-check $(RLIB) $(CURDIR)/build-valgrind.log

fuzz: fuzz-native fuzz-r

# The committed seeds are copied: libFuzzer adds what it finds to its corpus.
fuzz-native:
	$(SETUP) native reliability
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARNIK_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzz_correlation -j$(JOBS)
	rm -rf $(FUZZ_BUILD)/corpus && mkdir -p $(FUZZ_BUILD)/corpus && cp tests/fuzz/corpus/* $(FUZZ_BUILD)/corpus/
	cd $(FUZZ_BUILD) && R_HOME=$(R_HOME_DIR) \
	  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  ./fuzz_correlation -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ corpus 2>&1 | tail -n 40; \
	  test $${PIPESTATUS[0]} -eq 0 || { echo "fuzz-native: a fault was found; input saved in $(FUZZ_BUILD)/"; exit 1; }

fuzz-r: install
	$(SETUP) r-test
	Rscript tools/fuzz-r.R $(FUZZ_R_SECONDS)

soak: install
	$(SETUP) r-test
	Rscript tools/soak.R
