// The secure world's IPC calls: ports, channels, messages and waits. On this host a port is a
// sequenced-packet socket below "<root>/secure/port" and every message is one packet; the
// family's README describes the frames, so that a test or a person can play either side.
//
// The calls live in namespace trusty. Code that says "using namespace trusty" still has to
// write trusty::close(), because the C library's close() takes the same argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trusty/err.h"

namespace trusty {

using handle_t = int32_t;
inline constexpr handle_t INVALID_IPC_HANDLE = -1;
inline constexpr uint32_t INFINITE_TIME = UINT32_MAX;

struct uuid_t {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_and_node[8];
};

// Port flags: which clients may connect.
inline constexpr uint32_t IPC_PORT_ALLOW_TA_CONNECT = 1;
inline constexpr uint32_t IPC_PORT_ALLOW_NS_CONNECT = 2;

// Connect flags.
inline constexpr uint32_t IPC_CONNECT_WAIT_FOR_PORT = 1;
inline constexpr uint32_t IPC_CONNECT_ASYNC = 2;

// Event bits of a wait.
inline constexpr uint32_t IPC_HANDLE_POLL_NONE = 0;
inline constexpr uint32_t IPC_HANDLE_POLL_READY = 1;
inline constexpr uint32_t IPC_HANDLE_POLL_ERROR = 2;
inline constexpr uint32_t IPC_HANDLE_POLL_HUP = 4;
inline constexpr uint32_t IPC_HANDLE_POLL_MSG = 8;
inline constexpr uint32_t IPC_HANDLE_POLL_SEND_UNBLOCKED = 16;

struct uevent_t {
  handle_t handle;
  uint32_t event;
  void* cookie;
};

struct iovec_t {
  void* base;
  size_t len;
};

struct ipc_msg_t {
  uint32_t num_iov;
  iovec_t* iov;
  uint32_t num_handles;
  handle_t* handles;
};

struct ipc_msg_info_t {
  size_t len;
  uint32_t id;
  uint32_t num_handles;
};

// Creates a port; returns its handle or an error (ERR_ALREADY_EXISTS when another process
// owns the name).
int port_create(const char* name, uint32_t num_recv_bufs, uint32_t recv_buf_size, uint32_t flags);
// Connects to a port as a secure client; returns the channel's handle or an error.
int connect(const char* name, uint32_t flags);
// Accepts the oldest pending connection of a port; fills the peer's UUID (zeros for a client
// of the non-secure world).
int accept(handle_t port, uuid_t* peer_uuid);
int close(handle_t handle);
int set_cookie(handle_t handle, void* cookie);
// Waits for an event on one handle, or on any handle, for at most timeout_msecs
// (INFINITE_TIME: no limit). 0 with the event filled, or an error (ERR_TIMED_OUT).
int wait(handle_t handle, uevent_t* event, uint32_t timeout_msecs);
int wait_any(uevent_t* event, uint32_t timeout_msecs);
// Takes the oldest message into the channel's read set: ERR_NO_MSG when there is none.
int get_msg(handle_t channel, ipc_msg_info_t* info);
// Copies a taken message from offset into msg's pieces; returns the bytes copied.
int read_msg(handle_t channel, uint32_t msg_id, uint32_t offset, ipc_msg_t* msg);
// Frees a taken message's buffer; the peer may send one more.
int put_msg(handle_t channel, uint32_t msg_id);
// Sends msg's pieces as one message; returns the byte count or an error.
int send_msg(handle_t channel, ipc_msg_t* msg);

}  // namespace trusty
