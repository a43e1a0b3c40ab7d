// A seam for tests of a store's open: what runs between the constructor's
// look at the database path and its open of the database, the moment at
// which another store may make or take up the file, and the busy wait of the
// connections it opens. Not for use outside the store and its tests; the
// defaults are those of every store.
#pragma once

#include <functional>

namespace ormatel::detail {

struct OpenSeam {
  std::function<void()> between_look_and_open;  // nothing when empty
  int busy_timeout_ms = 5000;
};

OpenSeam& open_seam();

}  // namespace ormatel::detail
