// draws.cpp: the codes of an analysis's replicates, each from its own
// L'Ecuyer-CMRG stream: drawn as R's sample.int draws them from the stream
// (streams.cpp), or by the native generator (GSL's mt19937, binary or
// polytomous draws: simulation.cpp) seeded with the stream's first
// integer.  Either way a replicate depends on its stream alone, so the
// numbers do not depend on which thread draws it, nor with which others.
#include "boundary.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace varnik {

namespace {

// Replicates of this many codes or more are drawn straight into their
// tables: a thread then holds no replicate matrix (3.2 MB at 20000 x 40,
// and a thread touches such scratch anew in every call), only the
// replicate's planes (400 KB for five categories) or bytes.  Below
// kDirectAlone codes a thread holds the tables of the four replicates it
// draws together; from it, of one replicate at a time (20 MB of planes at
// 10^6 x 40, for 160 MB of codes).
constexpr double kDirectCodes = 262144.0;
constexpr double kDirectAlone = 1048576.0;

}  // namespace

ReplicateDraws::ReplicateDraws(const ColumnView& items, const int* streams, int kind,
                               int threads)
    : items_(items), streams_(streams), kind_(kind) {
  if (kind_ == kStreamDraws)
    fromStreams_.emplace(items, threads);
  else
    native_.emplace(items);
  const double codes = static_cast<double>(items.nrow) * items.ncol;
  // The native generator's replicates, drawn one at a time, go straight
  // into their tables from a million codes only.
  direct_ = codes >= (kind_ == kStreamDraws ? kDirectCodes : kDirectAlone);
  together_ = direct_ && codes < kDirectAlone;
  if (!direct_) return;
  // The categories 0..top of each item, as the draws take them.
  categories_.resize(static_cast<size_t>(items.ncol));
  for (int j = 0; j < items.ncol; ++j) {
    if (fromStreams_) {
      categories_[j] = fromStreams_->categories(j);
      continue;
    }
    // The native draws are the ranks of the codes: at most top + 1 of them.
    const int* codes = items.column[j];
    const int offset = items.offset[j];
    int top = 0;
    for (int t = 0; t < items.nrow; ++t)
      if (codes[t] != NA_INTEGER) top = std::max(top, codes[t] - offset);
    categories_[j] = top + 1;
  }
  // An item with more categories than a byte holds is drawn as codes.
  if (*std::max_element(categories_.begin(), categories_.end()) > kWrittenCategories) {
    direct_ = false;
    together_ = false;
    categories_.clear();
    return;
  }
  observed_ = observedRows(items, threads);
}

std::unique_ptr<PairTables> ReplicateDraws::tables() const {
  return std::unique_ptr<PairTables>(new PairTables(items_.nrow, categories_, &observed_));
}

void ReplicateDraws::drawInto(int r, PairTables& tables, int* block, DrawScratch& s) const {
  const int* seed = streams_ + static_cast<size_t>(r) * 7 + 1;
  const BlockDone done = [&](int j, int begin, int end) { tables.setRows(j, begin, end, block); };
  if (kind_ == kStreamDraws) {
    fromStreams_->drawColumns(seed, block, done);
    return;
  }
  if (!s.rng) {
    s.rng.reset(gsl_rng_alloc(gsl_rng_mt19937));
    if (!s.rng) throw std::bad_alloc();
  }
  gsl_rng_set(s.rng.get(), static_cast<unsigned long>(static_cast<std::uint32_t>(seed[0])));
  native_->drawColumns(kind_ == kNativeBinary, s.rng.get(), block, done);
}

void ReplicateDraws::drawIntoSeveral(int first, int taken, PairTables* const* tables,
                                     int* const* blocks, DrawScratch& s) const {
  if (kind_ != kStreamDraws) {
    for (int l = 0; l < taken; ++l) drawInto(first + l, *tables[l], blocks[l], s);
    return;
  }
  const int* seeds[StreamColumns::kDrawLanes];
  for (int l = 0; l < taken; ++l) seeds[l] = streams_ + static_cast<size_t>(first + l) * 7 + 1;
  fromStreams_->drawSeveralColumns(taken, seeds, blocks,
                                   [&](int lane, int lanes, int j, int begin, int end) {
                                     for (int l = lane; l < lane + lanes; ++l)
                                       tables[l]->setRows(j, begin, end, blocks[l]);
                                   });
}

void ReplicateDraws::draw(int first, int taken, int* const* sims, int* const* drawn,
                          DrawScratch& s) const {
  const int* seeds[StreamColumns::kDrawLanes];
  for (int l = 0; l < taken; ++l) seeds[l] = streams_ + static_cast<size_t>(first + l) * 7 + 1;
  if (kind_ == kStreamDraws) {
    fromStreams_->drawSeveral(taken, seeds, sims, drawn);
    return;
  }
  for (int l = 0; l < taken; ++l) {
    if (drawn && drawn[l]) std::fill(drawn[l], drawn[l] + items_.ncol, -1);
    if (!s.rng) {
      s.rng.reset(gsl_rng_alloc(gsl_rng_mt19937));
      if (!s.rng) throw std::bad_alloc();
    }
    gsl_rng_set(s.rng.get(), static_cast<unsigned long>(static_cast<std::uint32_t>(seeds[l][0])));
    native_->draw(kind_ == kNativeBinary, s.rng.get(), sims[l]);
  }
}

}  // namespace varnik

namespace {

using varnik::Boundary;

SEXP drawEntry(Boundary& b, SEXP codes, SEXP streams, SEXP draws) {
  const varnik::ColumnView items = varnik::readColumnView(b, codes);
  const int* seeds = nullptr;
  const int count = varnik::readStreams(b, streams, &seeds);
  const varnik::ReplicateDraws plan(items, seeds, varnik::readDrawKind(b, draws));
  varnik::DrawScratch scratch;
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(VECSXP, count); }));
  std::vector<int*> sims;
  for (int r = 0; r < count; ++r) {
    b.run([&] { SET_VECTOR_ELT(out, r, Rf_allocMatrix(INTSXP, items.nrow, items.ncol)); });
    sims.push_back(INTEGER(VECTOR_ELT(out, r)));
  }
  // Several at a time, as the analysis draws them.
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  for (int r = 0; r < count; r += lanes)
    plan.draw(r, std::min(lanes, count - r), sims.data() + r, nullptr, scratch);
  return out;
}

}  // namespace

extern "C" {

SEXP varnik_draw(SEXP codes, SEXP streams, SEXP draws) {
  return varnik::entryPoint("varnik_draw",
                            [&](Boundary& b) { return drawEntry(b, codes, streams, draws); });
}

}  // extern "C"
