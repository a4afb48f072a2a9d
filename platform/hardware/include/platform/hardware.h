// Hardware modules: shared objects in "/system/lib/hw/" of the handset root, each exporting one
// module record under the symbol HAL_MODULE_INFO_SYM_AS_STR. A module opens devices by name.
#pragma once

#include <cstdint>

extern "C" {

#define HARDWARE_MODULE_TAG 0x48574d54u  // "HWMT"
#define HARDWARE_DEVICE_TAG 0x48574454u  // "HWDT"

#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
  // Opens the device named id; 0 with *device set, or a negated errno.
  int (*open)(const hw_module_t* module, const char* id, hw_device_t** device);
};

struct hw_module_t {
  uint32_t tag;  // HARDWARE_MODULE_TAG
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;  // the name it is looked up by ("sensors")
  const char* name;
  const char* author;
  hw_module_methods_t* methods;
  void* dso;  // set by hw_get_module
  uint32_t reserved[32 - 7];
};

struct hw_device_t {
  uint32_t tag;  // HARDWARE_DEVICE_TAG
  uint32_t version;
  hw_module_t* module;
  uint32_t reserved[12];
  int (*close)(hw_device_t* device);
};

// Loads the module named id from "/system/lib/hw/" below the handset root:
// "<id>.<ro.hardware>.so" when that property is set to a plain name (no '/', no ".."), else
// "<id>.default.so". 0 with *module set; -ENOENT when neither file exists; -EINVAL when the file
// cannot be loaded, has no module record or a record of another id. A loaded module stays loaded.
int hw_get_module(const char* id, const hw_module_t** module);

}  // extern "C"
