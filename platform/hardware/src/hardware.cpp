/*
 * Finds the shared object that implements a hardware module under the handset root, loads it and
 * hands out the record it exports. The file named after the ro.hardware property is preferred to
 * the default one. A library whose record is absent or carries another id is closed again, so the
 * caller gets a module only when everything matched.
 */
#include "platform/hardware.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/handset_root.h"
#include "platform/properties.h"

namespace {

// A property value names a module variant only when it cannot lead out of the folder.
bool plain_name(std::string_view name) {
  // "fake" passes and leads to "sensors.fake.so"; "../x" and an empty value are refused.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The module file to load, "" when there is none.
std::string module_file(const char* id) {
  const std::string dir = platform::handset_path("/system/lib/hw/");
  char variant[PROPERTY_VALUE_MAX] = {};
  property_get("ro.hardware", variant, "");
  if (plain_name(variant)) {
    const std::string path = dir + id + "." + variant + ".so";
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  const std::string path = dir + id + ".default.so";
  if (access(path.c_str(), F_OK) == 0) return path;
  return {};
}

}  // namespace

extern "C" int hw_get_module(const char* id, const hw_module_t** module) {
  if (id == nullptr || module == nullptr || !plain_name(id)) return -EINVAL;
  const std::string path = module_file(id);
  if (path.empty()) return -ENOENT;
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) return -EINVAL;
  auto* record = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (record == nullptr || record->id == nullptr || std::strcmp(record->id, id) != 0) {
    dlclose(handle);
    return -EINVAL;
  }
  // The record lies inside the library, so the handle stays open as long as the module is used.
  record->dso = handle;
  *module = record;
  return 0;
}
