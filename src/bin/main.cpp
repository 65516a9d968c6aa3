/*
 * Passes the process arguments to the namespaced main and returns its status.
 */
#include "bin/malvorn.hpp"

int main(int argc, char** argv) { return kestrion::malvorn::main(argc, argv); }
