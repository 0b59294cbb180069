#pragma once
// Host names to addresses for the HTTP client, so that a slow name delays only its own calls.
//
// Asio's resolver runs every lookup of an io_context on one internal thread, one after another,
// and getaddrinfo cannot be interrupted: one gateway whose DNS server is dead (5-30 s a try)
// would hold up the lookups of every other gateway and of the owner's notification. Here each
// name being resolved has a short-lived thread of its own, and a caller asking for a name that
// is already being resolved joins that lookup: a storm of calls to one slow host costs one
// thread, and the threads never outnumber the distinct names in flight.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace palaverly::net {

class FlightTable;

// What one blocking resolution of a name gives: its addresses in the system's order, or why
// there are none, with the error codes Asio's resolver gives so that their texts stay the same.
struct ResolvedAddresses {
  boost::system::error_code error;
  std::vector<boost::asio::ip::address> addresses;
};

// Blocks its thread for as long as resolving takes; reports every failure in its result.
using ResolveFunction = std::function<ResolvedAddresses(const std::string& host)>;

// getaddrinfo for TCP over IPv4 or IPv6. Without AI_ADDRCONFIG, which drops a family whose only
// configured addresses are loopback ones: localhost's ::1 on a machine with IPv4 alone.
ResolvedAddresses resolveWithSystem(const std::string& host);

struct LookupFailure {
  enum class Reason {
    resolver,   // `error` says why
    deadline,   // the name was still being resolved at the caller's deadline
    cancelled,  // the awaiting coroutine was cancelled
  };
  Reason reason;
  boost::system::error_code error;
};

// At least one endpoint on success.
using LookupResult = base::Result<std::vector<boost::asio::ip::tcp::endpoint>, LookupFailure>;

class NameLookup {
 public:
  explicit NameLookup(ResolveFunction resolve = resolveWithSystem);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  // Lookups still in flight finish on their own threads; callers still waiting are served.
  ~NameLookup();

  // The addresses of `host` with `port` on each. The wait ends at `deadline` or when the
  // awaiting coroutine is cancelled (terminal cancellation by default), whichever comes first,
  // even though the resolution itself goes on; its result then serves only the callers still
  // waiting for it. The caller's executor must run one handler at a time (a strand, or an
  // io_context with one thread), as for any Asio I/O object.
  boost::asio::awaitable<LookupResult> lookup(std::string host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<FlightTable> flights_;
};

}  // namespace palaverly::net
