#include "support.h"
TEST(Smoke, Sample) {}
