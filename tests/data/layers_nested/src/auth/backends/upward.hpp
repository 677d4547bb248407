// A backend header, in a subfolder of its layer, that reaches into the engine,
// which the authoritative server does not depend on.
#pragma once

#include "engine/recursor.hpp"
