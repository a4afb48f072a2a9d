// Local (Unix-domain) sockets by name. On this host an abstract-namespace name is prefixed with
// the handset root, so that simulated handsets running side by side never meet; a reserved name
// lives in "/dev/socket" under the handset root; a filesystem name is a path used as given.
#pragma once

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

extern "C" {
// Binds and (for stream and sequenced-packet sockets) listens; returns the descriptor or -1
// with errno set (EADDRINUSE when the name is already bound). A filesystem or reserved name
// that is left over from an earlier server is unlinked first.
int socket_local_server(const char* name, int namespace_id, int type);
// Connects to a server; returns the descriptor or -1 with errno set.
int socket_local_client(const char* name, int namespace_id, int type);
}
