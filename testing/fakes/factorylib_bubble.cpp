// The bubble test of the fake fingerprint library; the "nobubble" variant is built without it.
#include "factorylib.h"

extern "C" int bubble_test() { return factorylib_call("bubble_test"); }
