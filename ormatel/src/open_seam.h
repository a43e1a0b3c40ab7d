// A seam for tests of a store's open: what runs when a database made aside
// is whole and closed, just before it takes its name (the moment at which
// another store may have given the name to a database of its own), and the
// busy wait of the connections it opens. Not for use outside the store and
// its tests; the defaults are those of every store.
#pragma once

#include <functional>

namespace ormatel::detail {

struct OpenSeam {
  std::function<void()> before_name;  // nothing when empty
  int busy_timeout_ms = 5000;
};

OpenSeam& open_seam();

}  // namespace ormatel::detail
