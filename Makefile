# make test   installs what is missing, builds natively and as an R package,
#             runs the native tests (CTest), the R tests (testthat) and R CMD check
# make demo   installs what is missing and runs a parallel analysis of the example data
# make bench  times varnik against the R peers on fixed data sets
SHELL := /bin/bash
RLIB  := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build
JOBS  := $(shell nproc 2>/dev/null || echo 2)
export R_LIBS := $(RLIB)

.PHONY: all setup native native-test install r-test check test demo bench clean

all: test

setup:
	bash tools/setup

native: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

native-test: native
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

install: setup
	bash tools/install $(RLIB)

r-test: install
	Rscript tools/run-tests.R

check: setup
	bash tools/check

test: native-test r-test check
	@echo "make test: all suites passed"

demo: install
	Rscript inst/bin/varnik-pa inst/extdata/survey.csv --nrep 200 --plot scree.png

# The R peers are installed first (Debian packages); set VARNIK_BENCH_SKIP_SLOW=1
# to leave out psych::fa.parallel, which takes over a minute.
bench: install
	bash tools/setup r-cran-psych r-cran-lavaan
	Rscript bench/run.R

clean:
	rm -rf $(BUILD) $(RLIB) varnik.Rcheck varnik_*.tar.gz src/*.o src/*.so
