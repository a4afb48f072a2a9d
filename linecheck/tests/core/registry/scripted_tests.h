// Scripted doubles for every test function and background entry point the registry calls (a
// link seam: this test program defines them in place of the families' own). Each records its
// call, saves its scripted result for its item and returns its scripted button code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace registry_test {

struct Script {
  int result = 1;  // saved with save_result (0: nothing saved)
  int code = 1;    // the button code returned
};

// What a function does, by name; unlisted functions pass (result 1, code 1).
extern std::map<std::string, Script> scripts;
// The calls so far, in order ("test_key_start", "gpsClose", ...).
std::vector<std::string> calls();
void reset();
// While held, a call of the named function waits until released (one name at a time).
void hold(const std::string& name);
void release();

}  // namespace registry_test
