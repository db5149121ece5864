// The tests' temporary folder is the shared one.
#pragma once

#include "unit/support/temp_dir.hpp"
