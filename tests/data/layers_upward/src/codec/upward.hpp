// A codec header that reaches up into the engine.
#pragma once

#include "engine/recursor.hpp"
