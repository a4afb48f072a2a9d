// ostrel: runs one RF test command against the Wi-Fi driver over generic netlink.
#include "rfcal_main.h"

int main(int argc, char** argv) { return rfcal_main(argc, argv); }
