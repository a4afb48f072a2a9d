// voltrim: checks and repairs an exFAT volume.
#include "fsck.h"

int main(int argc, char** argv) { return voltrim_main(argc, argv); }
