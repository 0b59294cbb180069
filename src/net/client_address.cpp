/*
 * Works out which client a request came from and whether it came over TLS, when proxies may stand
 * in between. A parsed list of addresses and networks says which peers are believed; forwarding
 * headers count only if the direct peer is on it. IPv4 addresses mapped into IPv6 are reduced to
 * IPv4 before they are looked up or printed, so both spellings of a client give one result.
 */
#include "net/client_address.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace palaverly::net {
namespace {

namespace ip = boost::asio::ip;

// Comma-separated list members, blanks around them dropped, empty members skipped.
std::vector<std::string_view> listMembers(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> members;
  std::size_t at = 0;
  // After a trailing separator at equals the size: substr then gives an empty member, which is
  // skipped, and the next test ends the loop.
  while (at <= list.size()) {
    std::size_t end = list.find_first_of(separators, at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view member = list.substr(at, end - at);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    if (!member.empty()) members.push_back(member);
    at = end + 1;
  }
  return members;
}

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// An address in X-Forwarded-For: bare, or with a port ("1.2.3.4:5", "[::1]:5") as some proxies write it.
std::optional<ip::address> forwardedAddress(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port; a bare IPv6 address has at least two and is left
    // whole.
    text = text.substr(0, text.find(':'));
  }
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies trusted;
  const auto entries = listMembers(list, ", \t");
  // Only a lone "none" stands for an empty list; beside other entries it is parsed as an address
  // and fails.
  if (entries.size() == 1 && entries.front() == "none") return trusted;
  for (std::string_view entry : entries) {
    boost::system::error_code ec;
    const std::string text(entry);
    if (text.find('/') != std::string::npos) {
      if (text.find(':') != std::string::npos) {
        auto network = ip::make_network_v6(text, ec);
        if (!ec) trusted.networks_.emplace_back(network.canonical());
      } else {
        auto network = ip::make_network_v4(text, ec);
        if (!ec) trusted.networks_.emplace_back(network.canonical());
      }
    } else {
      auto address = ip::make_address(text, ec);
      if (!ec && address.is_v4()) trusted.networks_.emplace_back(ip::network_v4(address.to_v4(), 32));
      if (!ec && address.is_v6()) trusted.networks_.emplace_back(ip::network_v6(address.to_v6(), 128));
    }
    if (ec) return base::failure("not an address or network: " + text);
  }
  return trusted;
}

bool TrustedProxies::trusts(const ip::address& given) const {
  const ip::address address = unmapped(given);
  return std::any_of(networks_.begin(), networks_.end(), [&](const auto& entry) {
    if (const auto* v4 = std::get_if<ip::network_v4>(&entry)) {
      if (!address.is_v4()) return false;
      const auto mask = v4->netmask().to_uint();
      return (address.to_v4().to_uint() & mask) == (v4->network().to_uint() & mask);
    }
    const auto& v6 = std::get<ip::network_v6>(entry);
    if (!address.is_v6()) return false;
    const auto bytes = address.to_v6().to_bytes();
    const auto network = v6.network().to_bytes();
    unsigned bits = v6.prefix_length();
    // Compares whole bytes while 8 or more bits remain, then the rest: a /20 checks bytes 0 and 1
    // in full and byte 2 under 0xF0, while a /0 checks nothing and so matches whatever is still
    // IPv6 here.
    for (std::size_t i = 0; i < bytes.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
      const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
      if ((bytes[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
  });
}

std::string addressText(const ip::address& given) {
  const ip::address address = unmapped(given);
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

void resolveClient(HttpRequest& request, const ip::address& peer, const TrustedProxies& trusted) {
  // Set before the trust check, so a peer off the list keeps its own address and no TLS, whatever
  // its headers say.
  request.clientAddress = addressText(peer);
  request.overTls = false;
  if (!trusted.trusts(peer)) return;
  // Every X-Forwarded-For field, in order, as one list: the nearest hop is last.
  std::vector<std::string_view> hops;
  for (std::string_view field : request.headers.values("X-Forwarded-For")) {
    for (std::string_view hop : listMembers(field, ",")) hops.push_back(hop);
  }
  // Walks from the nearest hop outwards and stops at the first untrusted one. With hops A, B, C
  // and only C trusted, C is taken, then B replaces it, and A is never read; if all are trusted,
  // the first in the list stays.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = forwardedAddress(*hop);
    if (!address) break;  // what comes before a hop we cannot read was written by no one we know
    request.clientAddress = addressText(*address);
    if (!trusted.trusts(*address)) break;
  }
  auto protos = request.headers.values("X-Forwarded-Proto");
  if (!protos.empty()) {
    // Only the last member of the last field counts; a field with no members leaves overTls false.
    auto members = listMembers(protos.back(), ",");
    request.overTls = !members.empty() && base::equalsIgnoringAsciiCase(members.back(), "https");
  }
}

}  // namespace palaverly::net
