// stream_skip.h: a stream of R's L'Ecuyer-CMRG generator moved on by any
// number of draws at once (stream_skip.cpp).
#ifndef VARNIK_STREAM_SKIP_H
#define VARNIK_STREAM_SKIP_H

#include <cstdint>

namespace varnik {

// The six state integers of an L'Ecuyer-CMRG .Random.seed (the elements
// after the kind) as they stand after `draws` calls of R's unif_rand()
// from `seed`; in and out may be the same array.  A draw advances each
// component's recursion one step whatever it returns, so a part of a
// stream that starts `draws` uniforms in can be drawn on its own thread
// and gives the numbers the whole stream gives there.
void skipStream(const int* seed, std::uint64_t draws, int* out);

}  // namespace varnik

#endif
