// The client table of the download manager and the notices sent to its clients.
#pragma once

#include "manager.h"

namespace skybridge {

// Puts a newly accepted client into the table (see the replacement rules in clients.cpp).
void store_client_fd(DownloadManager* manager, int fd, int type);

// True when a new client of the type can be taken: a slot is free, a new log client replaces
// the one there, or a command client can make room (one that hung up, else the one there
// longest without a command waiting to be read).
bool client_table_has_room(DownloadManager* manager, int type);

// Sends text and its terminating zero byte to every client of the type. A client whose notice
// cannot be written is closed; a command client is closed after its notice in any case.
// Returns 0, or -1 when manager or text is missing.
int send_notify_to_client(DownloadManager* manager, const char* text, int type);

// Closes the client and frees its slot when the slot still holds that descriptor.
void drop_client(DownloadManager* manager, int slot, int fd);

}  // namespace skybridge
