#pragma once
// Internal to src/net: how the HTTP connection ends. A client that sends its whole request
// before it reads (many do) would find the answer destroyed by the reset that unread bytes
// cause; so the sending side is shut first and what the client still sends is read and dropped,
// never kept, for a while and up to an amount, and only then is the socket closed.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace palaverly::net {

// After an answer that refused a request whose body is still coming (too large, refused at the
// door): the rest is drained for up to 30 seconds and 64 MiB.
boost::asio::awaitable<void> closeAfterRefusedBody(boost::beast::tcp_stream& stream);

// The ordinary end of a connection: what the client still sends is drained for up to half a
// second and 4 MiB.
boost::asio::awaitable<void> closeGracefully(boost::beast::tcp_stream& stream);

}  // namespace palaverly::net
