#pragma once

// This computer's IPv4 addresses with their netmasks, and the address ranges a server facing the
// local network tells apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// An IPv4 address in host byte order.
using Ipv4Address = std::uint32_t;

struct Ipv4Interface {
  Ipv4Interface() = default;
  Ipv4Interface(std::string name, Ipv4Address address, Ipv4Address netmask)
      : name(std::move(name)), address(address), netmask(netmask) {}

  std::string name;  // "eth0"
  Ipv4Address address = 0;
  Ipv4Address netmask = 0;

  // Whether `peer` lies in this interface's subnet.
  bool contains(Ipv4Address peer) const { return (peer & netmask) == (address & netmask); }
  friend bool operator==(const Ipv4Interface&, const Ipv4Interface&) = default;
};

// The IPv4 addresses of the interfaces that are up, loopback included, in the system's order.
// Empty when they cannot be listed.
std::vector<Ipv4Interface> ipv4Interfaces();

// "192.168.1.20" as an address; none for anything but four dotted decimal numbers up to 255.
std::optional<Ipv4Address> parseIpv4(std::string_view text);
std::string formatIpv4(Ipv4Address address);

// 127.0.0.0/8.
bool isLoopbackIpv4(Ipv4Address address);
// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool isPrivateIpv4(Ipv4Address address);
// 169.254.0.0/16.
bool isLinkLocalIpv4(Ipv4Address address);

}  // namespace platform::http
