/*
 * Carries out the two modem commands through requests to the secure kernel's modem and firewall
 * devices. Verification copies and logs the image table, locks the modem's memory, has the kernel
 * check the images, records their version, and then starts the modem and prepares the firewall
 * data. A failed lock or check ends it early, so the order of these steps matters. Unlocking asks
 * for the modem to stop and then for its memory to be opened.
 */
#include "halvard_verify.h"

#include <cstring>

#include "base/endian.h"
#include "halvard_log.h"
#include "qelvimgversion.h"
#include "trusty/ioctl.h"

namespace halvard {

namespace {

constexpr uint32_t kOpenTimeoutMs = 500;
constexpr uint8_t kModemImageType = 0;

}  // namespace

ModemImageTable parse_table(const uint8_t* bytes) {
  ModemImageTable table{};
  for (size_t i = 0; i < kModemImageCount; ++i) {
    // Entries are 16 bytes apart, so the last of the four starts at 48 and ends at 64, where flag
    // begins. Reading field by field avoids depending on the alignment of the input.
    const uint8_t* entry = bytes + 16 * i;
    table.images[i] = {base::load_le64(entry), base::load_le32(entry + 8),
                       base::load_le32(entry + 12)};
  }
  table.flag = base::load_le16(bytes + 64);
  table.is_packed = base::load_le16(bytes + 66);
  return table;
}

void dump_table(const ModemImageTable& table) {
  for (const ModemImage& image : table.images) {
    HLOG("dump_table() len = %x maplen = %x addr = %llx ", image.len, image.maplen,
         static_cast<unsigned long long>(image.addr));
  }
  HLOG("dump_table() flag = %d ", table.flag);
  HLOG("dump_table() is_packed = %d ", table.is_packed);
}

void dump_hex(const char* label, const uint8_t* bytes, size_t count) {
  trusty::log_print(kLogTag, "%s", label);
  for (size_t i = 0; i < count; ++i) {
    // The offset starts a new line before bytes 0, 16, 32 and so on, so the four version bytes fit
    // on one line led by 0000.
    if (i % 16 == 0) trusty::log_print(kLogTag, "\n%04zx", i);
    trusty::log_print(kLogTag, " %02x", bytes[i]);
  }
  trusty::log_print(kLogTag, "\n");
}

int set_secboot_version(uint32_t version) {
  HLOG("call qelvimgversion_open");
  trusty::handle_t channel = trusty::INVALID_IPC_HANDLE;
  // The timed open bounds the delay to the modem's start when the service is absent; the overload
  // without a timeout would wait for its port.
  const int rc = qelvimgversion_open(&channel, kOpenTimeoutMs);
  if (rc != 0) {
    HLOG("qelvimgversion_open error: %d", rc);
    return -1;
  }
  HLOG("call qelv_set_imgversion");
  const int set = qelv_set_imgversion(channel, kModemImageType, version);
  HLOG("set version : %d, ret = %d", static_cast<int>(version), set);
  HLOG("call qelvimgversion_close");
  qelvimgversion_close(channel);
  return 0;
}

int hvd_verify_all(HalvardApp*, const uint8_t* data, size_t len) {
  HLOG("TA:hvd_verify_all() ");
  // A table that is not whole is neither logged nor handed to the kernel.
  if (len < kModemImageTableSize) {
    HLOG("invalid modem image table of %zu bytes", len);
    return trusty::ERR_INVALID_ARGS;
  }
  uint8_t table[kModemImageTableSize];
  // The logged table and the one given to the kernel come from this one copy. Bytes past the first
  // 68 are ignored.
  std::memcpy(table, data, sizeof table);
  dump_table(parse_table(table));

  int rc = trusty::ioctl(IO_DEVICE_FIREWALL, SEC_FIREWALL_LOCK_CP_DRR, nullptr);
  HLOG("TA:SEC_FIREWALL_LOCK_CP_DRR() ret = %d", rc);
  // The modem is never verified or started while its memory may be open.
  if (rc < 0) return rc;

  rc = trusty::ioctl(IO_DEVICE_MODEM, SEC_HVD_VERIFY_ALL, table);
  HLOG("TA:SEC_HVD_VERIFY_ALL() ret = %d", rc);
  // Any non-zero result counts as a failed check, and the modem is not started.
  if (rc != 0) {
    HLOG("hvd verify failed!! ");
    return rc;
  }

  uint8_t version_word[4] = {};
  uint32_t version = kNoSecbootVersion;
  if (trusty::ioctl(IO_DEVICE_MODEM, SEC_HVD_GET_VERSION, version_word) == 0) {
    version = base::load_le32(version_word);
  } else {
    // When the version cannot be read, the word is set to the no-version value, so the dump shows
    // ff ff 00 00 and nothing is recorded with the service.
    base::store_le32(version_word, version);
  }
  dump_hex("secboot_version", version_word, sizeof version_word);
  // The result is not used: failing to record the version does not stop the modem from starting.
  if (version != kNoSecbootVersion) set_secboot_version(version);

  rc = trusty::ioctl(IO_DEVICE_MODEM, SEC_HVD_START_CP, nullptr);
  HLOG("TA:SEC_HVD_START_CP() ret = %d", rc);
  rc = trusty::ioctl(IO_DEVICE_FIREWALL, SEC_PREPARE_FIREWALL_DATA, nullptr);
  HLOG("TA:SEC_PREPARE_FIREWALL_DATA() ret = %d", rc);
  return rc;
}

int hvd_unlock_ddr(HalvardApp*) {
  HLOG("TA:hvd_unlock_ddr() ");
  // The stop request goes first, ahead of the one that opens the modem's memory.
  int rc = trusty::ioctl(IO_DEVICE_MODEM, SEC_HVD_STOP_CP, nullptr);
  HLOG("TA:SEC_HVD_STOP_CP() ret = %d", rc);
  rc = trusty::ioctl(IO_DEVICE_FIREWALL, SEC_FIREWALL_UNLOCK_CP_DDR, nullptr);
  HLOG("TA:SEC_FIREWALL_UNLOCK_CP_DDR() ret = %d", rc);
  return rc;
}

}  // namespace halvard
