// The error of a Result, for table checks that expect one.
#pragma once

#include "base/error.hpp"

namespace dns::test {

// The error held by `result`; Error::Unexpected when it holds a value, so that
// a comparison with the expected error fails visibly.
template <class R>
Error errorOf(const R& result) {
  return result.has_value() ? Error::Unexpected : result.error();
}

}  // namespace dns::test
