#pragma once

#include "support/temp_dir.h"

namespace kelvaro::testing {

using TempDir = testing_support::TempDir;

}  // namespace kelvaro::testing
