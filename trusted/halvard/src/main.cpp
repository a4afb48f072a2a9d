/*
 * Runs the modem-boot application and returns its result as the exit status.
 */
#include "halvard_ipc.h"

int main() { return halvard::halvard_main(); }
