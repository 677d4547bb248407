// An engine file that reads the programs' build settings itself.
#include "build_settings.hpp"
