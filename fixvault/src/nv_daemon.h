// The daemon's start: configuration, the images, then the NV channel for ever.
#pragma once

int nv_main(int argc, char** argv);
