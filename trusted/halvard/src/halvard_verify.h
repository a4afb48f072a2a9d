// The modem-boot commands: verify the modem images and start the modem, or stop it and open
// its memory again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvard {

inline constexpr uint32_t HALVARD_VERIFY_ALL = 0;
inline constexpr uint32_t HALVARD_UNLOCK_DDR = 2;

// Secure-kernel devices and their requests.
inline constexpr uint32_t IO_DEVICE_MODEM = 5;
inline constexpr uint32_t IO_DEVICE_FIREWALL = 6;
inline constexpr uint32_t SEC_HVD_STOP_CP = 0;
inline constexpr uint32_t SEC_HVD_VERIFY_ALL = 1;
inline constexpr uint32_t SEC_HVD_START_CP = 2;
inline constexpr uint32_t SEC_HVD_GET_VERSION = 3;
inline constexpr uint32_t SEC_FIREWALL_UNLOCK_CP_DDR = 0;
inline constexpr uint32_t SEC_FIREWALL_LOCK_CP_DRR = 1;
inline constexpr uint32_t SEC_PREPARE_FIREWALL_DATA = 2;

inline constexpr uint32_t kNoSecbootVersion = 0xFFFF;

// The table of modem images a verify request carries, as the secure kernel takes it: four
// entries {u64 addr, u32 len, u32 maplen}, then u16 flag and u16 is_packed (little-endian).
inline constexpr size_t kModemImageCount = 4;
inline constexpr size_t kModemImageTableSize = 68;

struct ModemImage {
  uint64_t addr;
  uint32_t len;
  uint32_t maplen;
};

struct ModemImageTable {
  ModemImage images[kModemImageCount];
  uint16_t flag;
  uint16_t is_packed;
};

// The application object: handed to every handler, read by none.
struct HalvardApp {};

// Reads a table from its wire form (kModemImageTableSize bytes).
ModemImageTable parse_table(const uint8_t* bytes);
void dump_table(const ModemImageTable& table);
// Prints the label and the bytes, 16 to a line, each line led by its offset.
void dump_hex(const char* label, const uint8_t* bytes, size_t count);

// data: the request after its command word. The command's result: 0, a kernel result, or -7
// for a table that is not whole.
int hvd_verify_all(HalvardApp* app, const uint8_t* data, size_t len);
int hvd_unlock_ddr(HalvardApp* app);
// Records the secure-boot version with the image-version service: 0, or -1 when it cannot be
// reached (what the set request gave is logged only).
int set_secboot_version(uint32_t version);

}  // namespace halvard
