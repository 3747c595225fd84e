#pragma once

#include "support/eventually.h"
