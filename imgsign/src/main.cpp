// imgsign: turns a code image into a signed 32 KB "bsc" image with keys from key.db.
#include "bsc_image.h"

int main(int argc, char** argv) { return imgsign::RunImgsign(argc, argv); }
