// Start-up and the whole-device actions: the kernel command line, the wait for the modem, the
// factory log, the modem's read-back channels, reboot and factory reset, and the program's main.
#pragma once

namespace linecheck {

// The program: never returns.
[[noreturn]] void factory_main();

// 1 when the kernel command line gives "modem=" the value "shutdown", else 0.
int factrory_parse_cmdline();
// Waits until the modem control daemon reports "Modem Alive" on "control_modem"; no time-out.
void detect_modem_control();
// Rotates the factory log and starts the platform's log reader into it.
void test_printlog_thread();
// Opens the two read-back channels and starts a draining thread for each.
void test_tel_init();
// Reads and discards a read-back channel for ever.
[[noreturn]] void test_channel_init(int fd);

// Root-menu rows: reboot, and reboot into recovery to wipe the user data.
int phone_reboot();
int phone_shutdown();

}  // namespace linecheck
