// Error numbers of the secure world's system calls (negative results).
#pragma once

namespace trusty {

inline constexpr int NO_ERROR = 0;
inline constexpr int ERR_GENERIC = -1;
inline constexpr int ERR_NOT_FOUND = -2;     // no such port, no secure-kernel peer
inline constexpr int ERR_NO_MSG = -4;        // no message waiting
inline constexpr int ERR_INVALID_ARGS = -7;  // bad argument, unknown handle, oversized message
inline constexpr int ERR_NOT_ENOUGH_BUFFER =
    -9;  // outgoing queue full: the peer has no free buffer
inline constexpr int ERR_TIMED_OUT = -13;
inline constexpr int ERR_ALREADY_EXISTS = -14;  // the port is owned by another process
inline constexpr int ERR_CHANNEL_CLOSED = -15;  // closed or hung up
inline constexpr int ERR_IO = -20;              // input/output, short read
inline constexpr int ERR_NOT_IMPLEMENTED = -27;
inline constexpr int ERR_NOT_READY = -31;
inline constexpr int ERR_BUSY = -33;

}  // namespace trusty
