// linecheck: the factory test program of the production line. It runs until the handset is
// rebooted.
#include "core/startup.h"

int main() { linecheck::factory_main(); }
