/*
 * Holds the fixed table that ties a command word to its help, payload encoder, reply printer and
 * id, and walks it to look up a word or print the help. A lookup gives the whole row, so the
 * caller gets from it the encoder to run first, the id to send and the printer for the reply,
 * which is nullptr for commands that print nothing. The name is the key to a row: the id is not,
 * because two rows share 0x2a. conn_status sends an empty payload there, while get_reconnect sends
 * one byte of value 1.
 */
#include "command_table.h"

#include "encoders.h"
#include "output.h"
#include "printers.h"

#include <cstring>

// conn_status and get_reconnect share the id 0x2a: the driver tells them apart by the payload.
const RfcalCommand g_rfcal_commands[kRfcalCommandCount] = {
    {"lna_status", "lna_status", rfcal_cmd_none, rfcal_show_lna_status, 0x27},
    {"lna_off", "lna_off", rfcal_cmd_none, nullptr, 0x26},
    {"lna_on", "lna_on", rfcal_cmd_none, nullptr, 0x25},
    {"get_reg", "get_reg <mac/phy0/phy1/rf> <addr_offset> [count]", rfcal_cmd_get_reg,
     rfcal_show_get_reg, 0x22},
    {"get_mac", "get_mac", rfcal_cmd_none, rfcal_show_get_mac, 0x03},
    {"get_tx_power", "get_tx_power", rfcal_cmd_none, rfcal_show_get_tx_power, 0x1b},
    {"get_rate", "get_rate", rfcal_cmd_none, rfcal_show_get_rate, 0x0c},
    {"get_rssi", "get_rssi", rfcal_cmd_none, rfcal_show_get_rssi, 0x08},
    {"get_rx_ok", "get_rx_ok", rfcal_cmd_none, rfcal_show_get_rx_ok, 0x1d},
    {"get_channel", "get_channel", rfcal_cmd_none, rfcal_show_get_channel, 0x07},
    {"set_reg", "set_reg <mac/phy0/phy1/rf> <addr_offset> <value>", rfcal_cmd_set_reg, nullptr,
     0x23},
    {"set_mac", "set_mac <xx:xx:xx:xx:xx:xx>", rfcal_cmd_set_mac, nullptr, 0x02},
    {"set_tx_count", "set_tx_count <NUM>", rfcal_cmd_set_word, nullptr, 0x1c},
    {"set_tx_power", "set_tx_power <NUM>", rfcal_cmd_set_byte, nullptr, 0x1a},
    {"set_channel", "set_channel <NUM>", rfcal_cmd_set_channel, nullptr, 0x06},
    {"set_rate", "set_rate <NUM>", rfcal_cmd_set_byte, nullptr, 0x0b},
    {"sin_wave", "rfcal sin_wave", rfcal_cmd_none, nullptr, 0x24},
    {"rx_stop", "rx_stop", rfcal_cmd_none, nullptr, 0x21},
    {"rx_start", "rx_start", rfcal_cmd_none, nullptr, 0x20},
    {"tx_stop", "tx_stop", rfcal_cmd_none, nullptr, 0x1f},
    {"tx_start", "tx_start", rfcal_cmd_none, nullptr, 0x1e},
    {"stop", "stop", rfcal_cmd_none, nullptr, 0x01},
    {"start", "start", rfcal_cmd_driver, nullptr, 0x00},
    {"set_band", "set_band <NUM>", rfcal_cmd_set_byte, nullptr, 0x0d},
    {"get_band", "get_band", rfcal_cmd_none, rfcal_show_get_band, 0x0e},
    {"set_cbw", "set_cbw <NUM>", rfcal_cmd_set_byte, nullptr, 0x0f},
    {"get_cbw", "get_cbw", rfcal_cmd_none, rfcal_show_get_cbw, 0x10},
    {"set_preamble", "set_preamble <NUM>", rfcal_cmd_set_byte, nullptr, 0x13},
    {"set_payload", "set_payload <NUM>", rfcal_cmd_set_byte, nullptr, 0x18},
    {"get_payload", "get_payload", rfcal_cmd_none, rfcal_show_get_payload, 0x19},
    {"set_pkt_len", "set_pkt_len <NUM>", rfcal_cmd_set_half, nullptr, 0x11},
    {"get_pkt_len", "get_pkt_len", rfcal_cmd_none, rfcal_show_get_pkt_len, 0x12},
    {"set_gi", "set_gi [0:short|1:long]", rfcal_cmd_set_byte, nullptr, 0x14},
    {"get_gi", "get_gi", rfcal_cmd_none, rfcal_show_get_gi, 0x15},
    {"set_tx_mode", "set_tx_mode <NUM>", rfcal_cmd_set_byte, nullptr, 0x09},
    {"get_tx_mode", "get_tx_mode", rfcal_cmd_none, rfcal_show_get_tx_mode, 0x0a},
    {"set_macfilter", "set_macfilter <NUM>", rfcal_cmd_set_byte, nullptr, 0x04},
    {"get_macfilter", "get_macfilter", rfcal_cmd_none, rfcal_show_get_macfilter, 0x05},
    {"set_wlan_cap", "set_wlan_cap <NUM>", rfcal_cmd_set_word, nullptr, 0x28},
    {"get_wlan_cap", "get_wlan_cap", rfcal_cmd_none, rfcal_show_get_wlan_cap, 0x29},
    {"conn_status", "get current connected ap's info", rfcal_cmd_none,
     rfcal_show_get_connected_ap_info, 0x2a},
    {"mcs", "get mcs index in use.", rfcal_cmd_none, rfcal_show_mcs, 0x2b},
    {"set_ar", "set auto rate flag(on or off) and index.", rfcal_cmd_set_ar, nullptr, 0x2c},
    {"get_ar", "get auto rate flag(on or off) and index.", rfcal_cmd_none, rfcal_show_get_ar,
     0x2d},
    {"set_ar_pktcnt", "set auto rate pktcnt.", rfcal_cmd_set_uword, nullptr, 0x2e},
    {"get_ar_pktcnt", "get auto rate pktcnt.", rfcal_cmd_none, rfcal_show_get_ar_pktcnt, 0x2f},
    {"set_ar_retcnt", "set auto rate retcnt.", rfcal_cmd_set_uword, nullptr, 0x30},
    {"get_ar_retcnt", "get auto rate retcnt.", rfcal_cmd_none, rfcal_show_get_ar_retcnt, 0x31},
    {"roam", "roam <channel> <mac_addr> <ssid>", rfcal_cmd_roam, nullptr, 0x32},
    {"set_wmm", "set_wmm [be|bk|vi|vo] {cwmin} {cwmax} {aifs} {txop}", rfcal_cmd_set_wmm, nullptr,
     0x33},
    {"get_reconnect", "get_reconnect", rfcal_cmd_one, rfcal_show_get_reconnect, 0x2a},
    {"set_eng_mode", "set_eng_mode <NUM>", rfcal_cmd_set_eng_mode, rfcal_show_set_eng_mode, 0x34},
};

// Compares whole words, with case: "get_mac" finds its row, while "get_ma" and "GET_MAC" give
// nullptr. The pointer refers to the static table, so it stays valid for the whole run and must
// not be freed. The word itself must not be null, since strcmp reads it.
const RfcalCommand* find_command(const char* word) {
  // The loop covers kRfcalCommandCount rows, not the rows written out. Removing a row without
  // lowering the count still compiles but leaves a last row with a null name for strcmp to read;
  // adding one without raising the count does not compile.
  for (const RfcalCommand& cmd : g_rfcal_commands) {
    if (std::strcmp(cmd.name, word) == 0) return &cmd;
  }
  return nullptr;
}

// Row order is the order of the help output, so moving a row in the table changes what the user
// sees.
void print_usage() {
  // The help text goes in as an argument, not as part of the format, so a percent sign in it would
  // print as it stands.
  for (const RfcalCommand& cmd : g_rfcal_commands) rfcal_print("rfcal %s\n", cmd.help);
}
