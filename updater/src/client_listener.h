// The client socket and its accept loop; each connection is served by a ClientConnection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string>

#include "calls_dispatch.h"
#include "connection_registry.h"

namespace updater {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Creates the Unix stream socket at path (a stale file there is removed first), non-blocking and
// closed on exec, bound and listening with a backlog of 128; logs and gives false on failure.
bool bind_client_socket(const std::string& path, Acceptor& acceptor);

// A done sender whose every signal runs process_next_request under the DispatchState lock, as a
// task of its own on the executor.
DoneSender make_done_sender(const boost::asio::any_io_executor& executor,
                            const std::shared_ptr<DispatchState>& dispatch);

// Accepts connections until accepting fails for good (logged as "Error in for_each: …"), then
// calls on_end. An error that passes (out of descriptors or memory, a client gone before it was
// taken) is logged once while it lasts ("Accepting paused: …"), the connection idle longest
// makes room, and accepting goes on after a short wait. Every accepted connection is held by
// the registry (by default one bounded by connection_bound(0)), becomes the driver's current
// client and is served by a task of its own on the workers' executor. The completions of the
// accept loop run on the acceptor's executor.
void serve_clients(Acceptor& acceptor, const boost::asio::any_io_executor& workers,
                   const std::shared_ptr<DispatchState>& dispatch, std::function<void()> on_end,
                   std::shared_ptr<ConnectionRegistry> registry = nullptr);

}  // namespace updater
