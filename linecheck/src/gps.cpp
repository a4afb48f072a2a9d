// GPS test: placeholders until the family is built (title page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_gps_start() { return placeholder_page("- GPS定位"); }
int test_gps_pretest() { return placeholder_page("- GPS定位"); }
int gpsOpen() { return 0; }
int gpsClose() { return 0; }

}  // namespace linecheck
