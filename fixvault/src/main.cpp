/*
 * Hands the process arguments to nv_main and returns its result.
 */
#include "nv_daemon.h"

int main(int argc, char** argv) { return nv_main(argc, argv); }
