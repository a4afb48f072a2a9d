// The Wi-Fi control library: the driver's load state, the supplicant's start and stop, and the
// control and monitor connections to the supplicant. On this host the driver state is kept in
// the process, starts, stops and connections are recorded one a line in ".platform/wifi" under
// the handset root ("load_driver", "unload_driver", "start_supplicant <p2p>",
// "stop_supplicant <p2p>", "connect", "close"), and the supplicant is the peer listening on the
// sequenced-packet socket "<root>/dev/socket/supplicant". ".platform/fail" may name
// "wifi_load_driver" and "wifi_start_supplicant". Every call may come from any thread.
#pragma once

#include <cstddef>

extern "C" {

// 1 from a successful wifi_load_driver until wifi_unload_driver, else 0.
int is_wifi_driver_loaded();
// 0, or -1 with errno set.
int wifi_load_driver();
int wifi_unload_driver();
int wifi_start_supplicant(int p2p_supported);
int wifi_stop_supplicant(int p2p_supported);

// Opens the control connection, then the monitor connection, which sends "ATTACH" and needs
// "OK" back within 5 s. 0, or -1 when the supplicant does not answer so (nothing stays open).
// Connections open before are closed first.
int wifi_connect_to_supplicant();
// Shuts both connections down; readers blocked on them wake up.
void wifi_close_supplicant_connection();

// Sends the command on the control connection and takes the next packet as its reply: at most
// *reply_len bytes into reply (not terminated), *reply_len set to the bytes stored. 0, or -1
// when not connected, the command does not go or no reply comes within 5 s.
int wifi_command(const char* command, char* reply, size_t* reply_len);

// Waits for the next event on the monitor connection and stores it, without a leading "<n>"
// level, as a terminated text of at most buf_len - 1 characters; returns its length. A closed
// (or never opened) connection gives a text holding "TERMINATING".
int wifi_wait_for_event(char* buf, size_t buf_len);

}  // extern "C"
