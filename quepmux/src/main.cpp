/*
 * Runs the multiplexer and exits with the status quep_main returns.
 */
#include "quep_mux.h"

int main() { return quep_main(); }
