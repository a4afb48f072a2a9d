// The tool's flow: look the command word up, set up the netlink socket, ask the driver for its
// information, encode and send the request, judge the reply and print it.
#pragma once

// Exit status: 0 once a command has been looked up and the socket set up (whatever the driver
// answered); 255 for no command word, an unknown one, or a socket that cannot be set up.
int rfcal_main(int argc, char** argv);
