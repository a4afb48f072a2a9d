/*
 * Runs the production application and returns its result as the exit status.
 */
#include "production_ipc.h"

int main() { return production::production_main(); }
