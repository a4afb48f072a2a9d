/*
 * Handles the production commands, which write and read eFuse values, hand out the RPMB key,
 * report the secure state and set up the image-version block. The handlers share one signature, so
 * unused parameters stay unnamed; a handler with an answer fills reply and sets its length, and
 * the returned value is the command's result. The commands that write fuses pass check_lifecycle()
 * first. No state is kept between commands.
 */
#include "production_commands.h"

#include <array>
#include <cstring>

#include "base/endian.h"
#include "lifecycle.h"
#include "production_log.h"
#include "qelvimgversion.h"
#include "trusty/hwkey.h"
#include "trusty/ioctl.h"

namespace production {

namespace {

constexpr const char* kRpmbKeySlot = "com.android.trusty.storage_auth.rpmb";
constexpr uint32_t kKeySize = 32;
constexpr uint32_t kRpmbQuery = 6;  // the word the RPMB device overwrites with the key state

// The RPMB key from the hardware-key service: 0, or PROD_ERROR_RPMB_KEY.
int get_rpmb_auth_key(uint8_t* key) {
  const long session = trusty::hwkey_open();
  if (session < 0) {
    PLOG("%s: hwkey init failed: %d", __func__, static_cast<int>(session));
    return PROD_ERROR_RPMB_KEY;
  }
  // Goes in as the room in the key buffer and is checked afterwards as the length of the key
  // received.
  uint32_t size = kKeySize;
  const long rc = trusty::hwkey_get_keyslot_data(static_cast<trusty::hwkey_session_t>(session),
                                                 kRpmbKeySlot, key, &size);
  // The session is closed before the result is looked at, so a failed request does not leave it
  // open.
  trusty::hwkey_close(static_cast<trusty::hwkey_session_t>(session));
  if (rc < 0) {
    PLOG("%s: failed to get key: %d", __func__, static_cast<int>(rc));
    return PROD_ERROR_RPMB_KEY;
  }
  // A short key would leave the rest of the caller's buffer unset, so it counts as a failure.
  if (size < kKeySize) {
    PLOG("%s: key of %u bytes is too short", __func__, size);
    return PROD_ERROR_RPMB_KEY;
  }
  return 0;
}

int write_kce(const char* handler, const uint8_t* payload, uint32_t payload_len) {
  PLOG("%s start write efuse kce, data_len is %d", handler, static_cast<int>(payload_len));
  // The device takes KCE_LEN bytes; a shorter key is never handed to it.
  if (payload_len < trusty::KCE_LEN) {
    PLOG("%s write efuse kce error, data_len %d is shorter than %d", handler,
         static_cast<int>(payload_len), static_cast<int>(trusty::KCE_LEN));
    return PROD_ERROR_KCE_WRITE;
  }
  std::array<uint8_t, trusty::KCE_LEN> kce;
  // A longer payload is accepted, and its first KCE_LEN bytes are used.
  std::memcpy(kce.data(), payload, kce.size());
  const int rc = trusty::ioctl(IO_DEVICE_EFUSE, 1, kce.data());
  kce.fill(0);
  if (rc != 0) {
    PLOG("%s write efuse kce error, result is %d", handler, rc);
    return PROD_ERROR_KCE_WRITE;
  }
  PLOG("%s write efuse kce sucess ", handler);
  return 0;
}

}  // namespace

// The steps run from the life-cycle check through the optional KCE write to the RPMB key. A
// failure in the RPMB part does not undo a KCE already written to the fuses.
int SystemInit(ProductionApp*, const ProvisioningRequest& request, uint32_t payload_len,
               uint8_t* reply, uint32_t* reply_len) {
  PLOG("Enter %s ", __func__);
  int rc = check_lifecycle(__func__);
  if (rc != 0) return rc;
  // An empty payload skips the KCE write and goes straight on to the RPMB key.
  if (payload_len != 0) {
    rc = write_kce(__func__, request.payload, payload_len);
    if (rc != 0) return rc;
  }

  PLOG("%s Derive the RPMB key", __func__);
  uint8_t record[36] = {};
  // The query word is not zero, so if the device left the record untouched, the key would count as
  // programmed and would not be handed out.
  base::store_le32(record, kRpmbQuery);
  rc = trusty::ioctl(IO_DEVICE_RPMB, 1, record);
  const uint32_t programmed = base::load_le32(record);
  if (rc < 0) {
    PLOG("get rpmb is write error, return %d", rc);
  } else {
    PLOG("get rpmb key is write: %d", static_cast<int>(programmed));
  }
  // A failed query is treated like a programmed key: the key leaves only when the device has
  // clearly answered 0.
  if (rc < 0 || programmed != 0) {
    PLOG("%s RPMB key has been provisioned", __func__);
    return PROD_ERROR_RPMB_KEY;
  }

  uint8_t key[kKeySize];
  rc = get_rpmb_auth_key(key);
  if (rc != 0) return rc;
  // The reply buffer must have room for 32 bytes; its length is set only here, after each check
  // has passed.
  std::memcpy(reply, key, kKeySize);
  *reply_len = kKeySize;
  return 0;
}

// There is nothing to undo or release, so closing succeeds whatever the request holds.
int SystemClose(ProductionApp*, const ProvisioningRequest&, uint32_t, uint8_t*, uint32_t*) {
  return 0;
}

int SetROTPK(ProductionApp*, const ProvisioningRequest&, uint32_t, uint8_t*, uint32_t*) {
  const int rc = check_lifecycle(__func__);
  if (rc != 0) return rc;
  // The request's payload is not used: the device gets this two-byte record of zeros, and no key
  // bytes pass through here.
  uint8_t record[2] = {0, 0};
  const int burn = trusty::ioctl(IO_DEVICE_EFUSE, 2, record);
  if (burn != 0) {
    PLOG("%s write efuse rotpk Error, result is %x", __func__, burn);
    return PROD_ERROR_ROTPK_WRITE;
  }
  return 0;
}

int GetROTPK(ProductionApp*, const ProvisioningRequest&, uint32_t, uint8_t* reply,
             uint32_t* reply_len) {
  // Read into a local buffer first, so the reply stays unchanged when the read fails. There is no
  // life-cycle check, since nothing is written.
  uint8_t rotpk[kKeySize] = {};
  const int rc = trusty::ioctl(IO_DEVICE_EFUSE, 3, rotpk);
  if (rc != 0) {
    PLOG("%s get efuse rotpk0 Error, result is %d", __func__, rc);
    return PROD_ERROR_ROTPK_READ;
  }
  std::memcpy(reply, rotpk, sizeof rotpk);
  *reply_len = sizeof rotpk;
  return 0;
}

// Reads the state itself instead of calling check_lifecycle(), because the secure state is an
// answer here and not an error. The answer is one byte, 1 for secure and 0 for any other state.
int CheckSecureEnable(ProductionApp*, const ProvisioningRequest&, uint32_t, uint8_t* reply,
                      uint32_t* reply_len) {
  std::unique_ptr<uint32_t> lcs = allocate_state_word();
  if (!lcs) {
    PLOG("%s pLcs malloc error ", __func__);
    return -1;
  }
  const int rc = trusty::ioctl(IO_DEVICE_EFUSE, 4, lcs.get());
  PLOG("%s ioctl IO_DEVICE_EFUSE, result is %d, pLcs is %x", __func__, rc, *lcs);
  if (*lcs == SECURE_LCS) {
    PLOG("%s pLcs == SECURE_LCS return 1 ", __func__);
    reply[0] = 1;
  } else {
    PLOG("%s pLcs != SECURE_LCS return 0 ", __func__);
    reply[0] = 0;
  }
  *reply_len = 1;
  // The read's own result goes back beside the byte, so a caller needs both to know the state.
  return rc;
}

int RpmbBlockInit(ProductionApp*, const ProvisioningRequest&, uint32_t, uint8_t*, uint32_t*) {
  trusty::handle_t channel = trusty::INVALID_IPC_HANDLE;
  // This open has no timeout, so the command waits until the service's port exists.
  int rc = qelvimgversion_open(&channel);
  if (rc != 0) {
    PLOG("qelvimgversion_open error: %d", rc);
    return -1;
  }
  rc = qelv_init_imgversion(channel);
  PLOG("qelv_init_imgversion() return: %d ", rc);
  // The channel is closed whether or not the init request succeeded, and the init result is then
  // returned.
  qelvimgversion_close(channel);
  return rc;
}

}  // namespace production
