#include "net/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The codes Asio's resolver gives for getaddrinfo's failures, so that the texts operators read
// stay the same.
error_code addrinfoError(int status, int savedErrno) {
  switch (status) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM and any the system adds
      return error_code(savedErrno, asio::error::get_system_category());
  }
}

// Whether a caller's io_context still takes handlers. A waiter leaves its flight when its frame
// goes, but a context being destroyed shuts its services down before it destroys the frames
// still waiting, and a post in between would reach a scheduler or a strand mid-shutdown. So a
// lookup thread posts only while the gate is open, holding the gate's lock as it does, and the
// gate's service closes it on shutdown. Services shut down in the reverse order of their start,
// and this one starts with the context's first lookup, after the scheduler and the strand the
// caller waits on: the gate closes before either.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

class GateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& context) : service(context) {}

  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A caller waiting for a name. It lives in the caller's coroutine frame and is known to its
// flight only while it waits, so a lookup thread never holds a copy of the caller's executor:
// the last copy of a strand's executor must not go after its io_context.
struct Waiter {
  asio::any_io_executor executor;
  std::shared_ptr<Gate> gate;
  // Shared with the wake-up posted to the caller, which may run after the caller moved on.
  std::shared_ptr<asio::steady_timer> timer;
};

// One resolution of one name and the callers waiting for it.
struct Flight {
  bool done = false;
  ResolvedAddresses result;
  std::vector<Waiter*> waiters;
};

// From the thread that ends a flight. The wake-up goes through the caller's executor because
// the timer is the caller's alone to touch.
void wake(const Waiter& waiter) {
  std::lock_guard lock(waiter.gate->mutex);
  if (!waiter.gate->open) return;
  try {
    asio::post(waiter.executor, [timer = waiter.timer] { timer->cancel(); });
  } catch (const std::bad_alloc&) {
    // The caller's deadline ends its wait instead.
  }
}

}  // namespace

class FlightTable : public std::enable_shared_from_this<FlightTable> {
 public:
  explicit FlightTable(ResolveFunction resolve) : resolve_(std::move(resolve)) {}

  // The flight `waiter` now waits on: the one in flight for `host`, or a new one.
  std::shared_ptr<Flight> join(const std::string& host, Waiter& waiter) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mutex_);
      if (auto found = flights_.find(host); found != flights_.end()) {
        found->second->waiters.push_back(&waiter);
        return found->second;
      }
      // Filled before it goes in, so that a failure to enter it leaves nothing naming the waiter.
      flight = std::make_shared<Flight>();
      flight->waiters.push_back(&waiter);
      flights_.emplace(host, flight);
    }
    start(host, flight);
    return flight;
  }

  void leave(Flight& flight, const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(flight.waiters, &waiter);
  }

  std::optional<ResolvedAddresses> resultOf(const Flight& flight) {
    std::lock_guard lock(mutex_);
    if (!flight.done) return std::nullopt;
    return flight.result;
  }

 private:
  void start(const std::string& host, const std::shared_ptr<Flight>& flight) {
    try {
      // Detached: getaddrinfo cannot be interrupted, and nothing is to wait for it, not even
      // the end of the process. The thread holds the table and the flight; it reaches callers
      // only through their gates.
      std::thread([self = shared_from_this(), host, flight] {
        self->finish(host, flight, self->resolve(host));
      }).detach();
    } catch (const std::system_error& e) {
      finish(host, flight, ResolvedAddresses{error_code(e.code().value(), asio::error::get_system_category()), {}});
    } catch (const std::bad_alloc&) {
      finish(host, flight, ResolvedAddresses{asio::error::no_memory, {}});
    }
  }

  // An exception would end the process from a detached thread.
  ResolvedAddresses resolve(const std::string& host) const {
    try {
      return resolve_(host);
    } catch (const std::bad_alloc&) {
      return {asio::error::no_memory, {}};
    } catch (...) {
      return {asio::error::no_recovery, {}};
    }
  }

  void finish(const std::string& host, const std::shared_ptr<Flight>& flight, ResolvedAddresses result) {
    // A name with no addresses is as unknown as one that does not resolve.
    if (!result.error && result.addresses.empty()) result.error = asio::error::host_not_found;
    std::lock_guard lock(mutex_);
    flight->result = std::move(result);
    flight->done = true;
    // Nothing is kept: the next caller asks afresh, since addresses change and failures pass.
    if (auto found = flights_.find(host); found != flights_.end() && found->second == flight) flights_.erase(found);
    for (const Waiter* waiter : flight->waiters) wake(*waiter);
    flight->waiters.clear();
  }

  const ResolveFunction resolve_;
  std::mutex mutex_;
  // The names being resolved; with every flight's `done`, `result` and `waiters`, under `mutex_`.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

namespace {

// A waiter's place on its flight, for as long as the frame that holds it: a coroutine frame
// destroyed mid-wait (its io_context going away) leaves the flight too.
class Registration {
 public:
  Registration(std::shared_ptr<FlightTable> table, const std::string& host, Waiter& waiter)
      : table_(std::move(table)), waiter_(waiter), flight_(table_->join(host, waiter)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { table_->leave(*flight_, waiter_); }

  std::optional<ResolvedAddresses> result() const { return table_->resultOf(*flight_); }

 private:
  std::shared_ptr<FlightTable> table_;
  const Waiter& waiter_;
  std::shared_ptr<Flight> flight_;
};

asio::awaitable<LookupResult> awaitFlight(std::shared_ptr<FlightTable> table, std::string host, std::uint16_t port,
                                          Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The deadline and cancellation both end this wait; the flight's end cancels it.
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  auto& gates = asio::use_service<GateService>(asio::query(executor, asio::execution::context));
  Waiter waiter{executor, gates.gate(), timer};
  Registration registration(std::move(table), host, waiter);

  std::optional<ResolvedAddresses> result = registration.result();
  if (!result) {
    auto [ignored] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    result = registration.result();
  }
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return LookupFailure{LookupFailure::Reason::cancelled, {}};
  }
  if (!result) co_return LookupFailure{LookupFailure::Reason::deadline, {}};
  if (result->error) co_return LookupFailure{LookupFailure::Reason::resolver, result->error};

  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(result->addresses.size());
  for (const auto& address : result->addresses) endpoints.emplace_back(address, port);
  co_return endpoints;
}

}  // namespace

ResolvedAddresses resolveWithSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  const int savedErrno = errno;
  if (status != 0) return {addrinfoError(status, savedErrno), {}};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  ResolvedAddresses resolved;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4;
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      resolved.addresses.emplace_back(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6;
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      resolved.addresses.emplace_back(asio::ip::address_v6(bytes, v6.sin6_scope_id));
    }
  }
  return resolved;
}

NameLookup::NameLookup(ResolveFunction resolve) : flights_(std::make_shared<FlightTable>(std::move(resolve))) {}

NameLookup::~NameLookup() = default;

asio::awaitable<LookupResult> NameLookup::lookup(std::string host, std::uint16_t port, Clock::time_point deadline) {
  // The awaitable holds the table rather than this object, which may go first.
  return awaitFlight(flights_, std::move(host), port, deadline);
}

}  // namespace palaverly::net
