#pragma once
// Database tests of the handler packages run against the daemon's schema: their test databases
// are cloned from a template that the migrations filled. Include from *_pgtest.cpp files only;
// the template initializer is installed before main runs.
#include "pgtesting_init.h"

namespace corvaneld::testing {

inline const bool kMigratedTemplateInstalled = (UseMigratedTemplate(), true);

}  // namespace corvaneld::testing
