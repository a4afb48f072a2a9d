// The provisioning application's port, its channels and its event loop.
#pragma once

#include <cstdint>

#include "production_commands.h"
#include "trusty/ipc.h"

namespace production {

inline constexpr const char* PRODUCTION_PORT = "com.android.trusty.production";
inline constexpr uint32_t kPortBufs = 1;
inline constexpr uint32_t kPortBufSize = 4096;

// What a handle's cookie points to: the function that handles its events.
struct EventHandler {
  void (*proc)(const trusty::uevent_t* event, void* priv);
  void* priv;
};

using DispatchFunction = int (*)(ProductionApp* app, const ProvisioningRequest& request,
                                 uint32_t payload_len, uint8_t* reply, uint32_t* reply_len);

// One accepted connection; allocated on accept, freed when the channel is closed.
struct ProvisioningChannel {
  EventHandler handler;  // on_channel_event, with this record as its private word
  trusty::uuid_t uuid;   // the peer's, as accept reported it
  trusty::handle_t chan;
  DispatchFunction dispatch;
};

int production_dispatch_non_secure(ProductionApp* app, const ProvisioningRequest& request,
                                   uint32_t payload_len, uint8_t* reply, uint32_t* reply_len);
// Sends {cmd | 1, result} and, when len is not 0, the payload: 0, or the send's error.
int production_send_reply(trusty::handle_t chan, uint32_t cmd, uint32_t result,
                          const uint8_t* payload, uint32_t len);
// The result word of an error reply: the error's low 8 bits, or 255 where those are 0.
uint32_t reply_result(int error);

void on_port_event(const trusty::uevent_t* event, void* priv);
void on_channel_event(const trusty::uevent_t* event, void* priv);

// The whole application: start-up, then the event loop. Its result is the exit status.
int production_main();

}  // namespace production
