// The provisioning commands and their handlers.
#pragma once

#include <cstdint>

#include "trusty/ipc.h"

namespace production {

// Fixes the vocabulary that the dispatcher and the handlers share: command words, error values,
// life-cycle states, device numbers and the one signature that every handler has. A handler gets
// the request already split into its words and payload, writes its answer into the caller's reply
// area and sets the length; its return value then decides whether that answer or an error word is
// sent. The command words are even, because a reply carries the word with its low bit set: 0x18 is
// answered with 0x19.
inline constexpr uint32_t PRODUCTION_SYSTEM_INIT = 0x18;
inline constexpr uint32_t PRODUCTION_SYSTEM_CLOSE = 0x1A;
inline constexpr uint32_t PRODUCTION_SET_ROTPK = 0x1C;
inline constexpr uint32_t PRODUCTION_GET_ROTPK = 0x1E;
inline constexpr uint32_t PRODUCTION_CHECK_SECURE = 0x20;
inline constexpr uint32_t PRODUCTION_RPMB_BLOCK_INIT = 0x24;

// Error values of the handlers.
inline constexpr int PROD_ERROR_LCS_READ = 1;
inline constexpr int PROD_ERROR_NOT_WR_HUK = 3;
inline constexpr int PROD_ERROR_LCS_SECURE = 4;
inline constexpr int PROD_ERROR_KCE_WRITE = 5;
inline constexpr int PROD_ERROR_RPMB_KEY = 6;
// Errors from 1 to 255 pass reply_result unchanged, so this one reaches the client as 10.
inline constexpr int PROD_ERROR_ROTPK_WRITE = 10;
inline constexpr int PROD_ERROR_ROTPK_READ = 11;
inline constexpr int PROD_ERROR_NO_MEMORY = 13;

// Life-cycle states read from the eFuse device.
inline constexpr uint32_t CHIP_MANUFACTURE_LCS = 0;
inline constexpr uint32_t SECURE_LCS = 5;

// Secure-kernel devices.
inline constexpr uint32_t IO_DEVICE_EFUSE = 4;
inline constexpr uint32_t IO_DEVICE_RPMB = 9;

inline constexpr uint32_t kReplyPayloadMax = 32;
// Size of the buffer that handle_message lends to a handler; *reply_len must stay within it.
inline constexpr uint32_t kReplyPayloadArea = 36;

// The application object: handed to every handler, read by none.
struct ProductionApp {};

// The payload points into handle_message's own buffer, so it is valid only during the handler's
// call.
struct ProvisioningRequest {
  uint32_t cmd;
  uint32_t reserved;
  const uint8_t* payload;
};

// (application, request, payload length, reply payload area, reply payload length) -> error
using CommandHandler = int (*)(ProductionApp* app, const ProvisioningRequest& request,
                               uint32_t payload_len, uint8_t* reply, uint32_t* reply_len);

// For every handler, payload_len excludes the 8 header bytes, and *reply_len is 0 on entry, so a
// handler without an answer may leave it alone.
int SystemInit(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
               uint8_t* reply, uint32_t* reply_len);
int SystemClose(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
                uint8_t* reply, uint32_t* reply_len);
int SetROTPK(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
             uint8_t* reply, uint32_t* reply_len);
int GetROTPK(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
             uint8_t* reply, uint32_t* reply_len);
int CheckSecureEnable(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
                      uint8_t* reply, uint32_t* reply_len);
int RpmbBlockInit(ProductionApp* app, const ProvisioningRequest& request, uint32_t payload_len,
                  uint8_t* reply, uint32_t* reply_len);

}  // namespace production
