#pragma once
// Who a request comes from. Behind a reverse proxy every connection comes from the proxy; the
// client's address and whether it used TLS are in the proxy's X-Forwarded-For and
// X-Forwarded-Proto, which are believed only from the proxies the deployment names.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/http_message.hpp"

namespace palaverly::net {

class TrustedProxies {
 public:
  // Addresses and networks separated by commas or blanks: "127.0.0.1, ::1, 10.0.0.0/8", or
  // "none" for a server that no proxy stands in front of. Fails with the first entry that is
  // neither.
  static base::Result<TrustedProxies> parse(std::string_view list);

  bool trusts(const boost::asio::ip::address& address) const;
  bool empty() const { return networks_.empty(); }

 private:
  std::vector<std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>> networks_;
};

// The default of PALAVERLY_TRUSTED_PROXIES: a proxy on this machine.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1, ::1";

// Sets the request's clientAddress and overTls. From a peer that is not a trusted proxy, the
// peer is the client and the forwarded fields are ignored. From a trusted proxy, the client is
// the last address of X-Forwarded-For that is not itself a trusted proxy (each proxy appends
// the address it saw, so only the entries added by trusted ones can be believed), and TLS is
// what the last X-Forwarded-Proto says.
void resolveClient(HttpRequest& request, const boost::asio::ip::address& peer, const TrustedProxies& trusted);

// An address as the logs and the rate limits know it: IPv4 in dotted form, an IPv4-mapped IPv6
// address as IPv4, other IPv6 in brackets.
std::string addressText(const boost::asio::ip::address& address);

}  // namespace palaverly::net
