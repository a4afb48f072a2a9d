/*
 * Passes the arguments to updater::daemon_main and returns its result as exit status.
 */
#include "daemon.h"

int main(int argc, char** argv) { return updater::daemon_main(argc, argv); }
