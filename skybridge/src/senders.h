// The messages of the boot protocol and their senders. An answered message is written within
// the write budget and acknowledged by an 8-byte reply frame within the acknowledgement budget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skybridge {

// True when the unframed reply body is a well-formed frame (length and CRC) that acknowledges:
// type ACK always, type 0 only when zero_type_acks is set.
bool reply_acknowledges(const uint8_t* body, size_t length, bool zero_type_acks);

// Each returns 0 when acknowledged, -1 otherwise.
int send_connect_message(int fd);
int send_start_message(int fd, uint32_t image_size, uint32_t load_addr);
int send_data_message(int fd, const uint8_t* chunk, size_t chunk_len);
int send_end_message(int fd);
int send_exec_message(int fd, uint32_t exec_addr);

// Sends SET_SPEED (no reply is read), waits for the chip to switch and sets the line to the same
// speed. Returns 0, or -1 when the message could not be written within the write budget.
int send_speed_message(int fd, long speed);

}  // namespace skybridge
