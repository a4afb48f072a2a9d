// Inside the fake fingerprint library: one call on its wire.
#pragma once

#include <string>

// Sends text and returns the peer's int reply (-19 with nobody listening, -5 on hang-up).
int factorylib_call(const std::string& text);
