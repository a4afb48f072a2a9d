// Network interface control. On this host no interface is touched: each call is recorded in
// ".platform/ifc" under the handset root ("init", "down <name>", "close"). ".platform/fail" may
// name "ifc_down".
#pragma once

extern "C" {

// 0.
int ifc_init();
// 0, or -1 with errno set.
int ifc_down(const char* name);
void ifc_close();

}  // extern "C"
