// The result printers of the command table: each prints the reply data of its command on
// standard output, some also into the result file. A printer with a length condition prints
// its error line when the data has another length; the others read the bytes they need and
// take missing bytes as 0.
#pragma once

#include "command_table.h"

int rfcal_show_lna_status(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_reg(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_mac(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_tx_power(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_rate(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_rssi(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_rx_ok(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_channel(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_band(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_cbw(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_payload(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_pkt_len(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_gi(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_tx_mode(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_macfilter(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_wlan_cap(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_mcs(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_ar(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_ar_pktcnt(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_ar_retcnt(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_get_reconnect(const RfcalCommand* cmd, const uint8_t* data, int len);
int rfcal_show_set_eng_mode(const RfcalCommand* cmd, const uint8_t* data, int len);
// The connected-AP report of conn_status (connected_ap.cpp).
int rfcal_show_get_connected_ap_info(const RfcalCommand* cmd, const uint8_t* data, int len);

// The reply bytes from offset to offset + count, zero-filled past the data's end.
void rfcal_copy_data(uint8_t* out, int count, const uint8_t* data, int len, int offset = 0);
