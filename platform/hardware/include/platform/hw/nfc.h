// The NFC module ("nfc_nci") and its NCI device ("nci"): the controller is brought up through the
// device's calls, NCI messages go out through its write, and events and received messages come
// back through the two callbacks given to its open, on the module's own thread.
#pragma once

#include <cstdint>

#include "platform/hardware.h"

extern "C" {

#define NFC_NCI_HARDWARE_MODULE_ID "nfc_nci"
#define NFC_NCI_DEVICE "nci"

// Events of the stack callback.
#define NFC_EVENT_OPEN_COMPLETE 0
#define NFC_EVENT_CLOSE_COMPLETE 1
#define NFC_EVENT_POST_INIT_COMPLETE 2
#define NFC_EVENT_ERROR 6

// Event status.
#define NFC_STATUS_OK 0
#define NFC_STATUS_FAILED 1

using nfc_stack_callback = void (*)(uint8_t event, uint8_t status);
using nfc_stack_data_callback = void (*)(uint16_t length, uint8_t* data);

struct nfc_nci_device_t {
  hw_device_t common;
  // Starts bringing the controller up; events and messages arrive through the callbacks.
  int (*open)(const nfc_nci_device_t* device, nfc_stack_callback event_callback,
              nfc_stack_data_callback data_callback);
  // Sends one NCI message.
  int (*write)(const nfc_nci_device_t* device, uint16_t length, const uint8_t* data);
  // Tells the module the controller answered CORE_INIT: the answer, 3 + byte 2 bytes long.
  int (*core_initialized)(const nfc_nci_device_t* device, uint8_t* init_response);
  int (*close)(const nfc_nci_device_t* device);
};

}  // extern "C"
