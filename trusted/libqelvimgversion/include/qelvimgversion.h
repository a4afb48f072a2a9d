// Client of the image-version service ("com.brennoquay.qelvimgversion"), which keeps the
// versions recorded for the device's images. A caller opens a channel, sends init or set
// requests and closes the channel again; the library keeps no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trusty/ipc.h"

inline constexpr const char* QELVIMGVERSION_PORT = "com.brennoquay.qelvimgversion";

// How long an exchange waits for the service's reply.
inline constexpr uint32_t QELVIMGVERSION_REPLY_TIMEOUT_MS = 5000;

// Errors of the library's own.
inline constexpr int QELVIMGVERSION_ERR_INVALID_MAGIC = -100;

enum ImageVersionCommand : uint32_t {
  QELV_IMGVERSION_SET = 4,
  QELV_IMGVERSION_INIT = 6,
};

enum ImageVersionStatus : uint32_t {
  QELV_IMGVERSION_OK = 0,
  QELV_IMGVERSION_INTERNAL_ERROR = 1,
  QELV_IMGVERSION_INVALID_MAGIC = 2,
  QELV_IMGVERSION_INVALID_PARAMETER = 3,
  QELV_IMGVERSION_UNHANDLED_COMMAND = 4,
};

// Request and reply header; the reply is read back into the request's own buffer.
struct ImageVersionHeader {
  uint32_t cmd;
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t status;
};
static_assert(sizeof(ImageVersionHeader) == 16);

// Blocking open: waits until the service's port exists. 0 with *handle set, or the error.
int qelvimgversion_open(trusty::handle_t* handle);
// Timed open: gives up after timeout_ms (closing the channel) with the wait's error, -15 when
// the service hangs up, -31 for any other outcome.
int qelvimgversion_open(trusty::handle_t* handle, uint32_t timeout_ms);
// Initialises the image-version block: 0 or an error.
int qelv_init_imgversion(trusty::handle_t handle);
// Records version for the image type: 0 or an error.
int qelv_set_imgversion(trusty::handle_t handle, uint8_t img_type, uint32_t version);
void qelvimgversion_close(trusty::handle_t handle);

// Sends the request pieces as one message and reads the reply into the reply pieces: the reply
// byte count (0 when there are no reply pieces), or a negative error.
int qelvimgversion_send_req(trusty::handle_t handle, trusty::iovec_t* request,
                            uint32_t request_count, trusty::iovec_t* reply, uint32_t reply_count);
// Maps a reply's status word to a result: the bytes behind the header, or an error.
int check_imgversion_response(const ImageVersionHeader* header, size_t reply_len);
