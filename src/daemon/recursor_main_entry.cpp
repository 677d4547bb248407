// The recursor program.
#include "daemon/recursor_main.hpp"

int main(int argc, char** argv) { return dns::recursor_main::main(argc, argv); }
