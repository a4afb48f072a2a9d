// The test program plays a trusted application of its own when it calls the client library.
#include "trusty/manifest.h"

const trusty::AppManifest trusty_app_manifest = {
    {0x5e0c7d21, 0x6a10, 0x4f3b, {0x81, 0x2c, 0x07, 0x9e, 0x44, 0xd3, 0x6b, 0x15}},
    0x1000,
    0x1000,
};
