// The zonedemo program.
#include "examples/zonedemo.hpp"

int main(int argc, char** argv) { return dns::zonedemo::main(argc, argv, dns::zonedemo::builtinSettings()); }
