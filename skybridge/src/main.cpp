/*
 * Starts the daemon and returns its result as exit status.
 */
#include "daemon.h"

int main() { return skybridge::skybridge_main(); }
