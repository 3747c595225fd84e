#pragma once

#include <string>

#include "util/result.h"

namespace kelvaro {

// A parsed record or the reader's error text.
template <class T>
using ParseResult = Result<T, std::string>;

}  // namespace kelvaro
