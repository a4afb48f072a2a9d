// The client socket: the accept loop and the task of each connection, which cuts the byte stream
// into frames for the frame handler and writes the queued replies and requests back as frames.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string>

#include "calls_dispatch.h"

namespace updater {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Creates the Unix stream socket at path (a stale file there is removed first), non-blocking and
// closed on exec, bound and listening with a backlog of 128; logs and gives false on failure.
bool bind_client_socket(const std::string& path, Acceptor& acceptor);

// A done sender whose every signal runs process_next_request under the DispatchState lock, as a
// task of its own on the executor.
DoneSender make_done_sender(const boost::asio::any_io_executor& executor,
                            const std::shared_ptr<DispatchState>& dispatch);

// Accepts connections until accepting fails (logged), then calls on_end. Every accepted
// connection becomes the driver's current client and is served by a task of its own on the
// workers' executor. The completions of the accept loop run on the acceptor's executor.
void serve_clients(Acceptor& acceptor, const boost::asio::any_io_executor& workers,
                   const std::shared_ptr<DispatchState>& dispatch, std::function<void()> on_end);

}  // namespace updater
