/*
 * Lists the computer's IPv4 addresses through getifaddrs, and parses, prints and classifies
 * addresses. Values are turned to host byte order as they are read, so the first dotted number is
 * the top byte and a range test is one shift and compare.
 */
#include "platform/http/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>

namespace platform::http {

std::vector<Ipv4Interface> ipv4Interfaces() {
  std::vector<Ipv4Interface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address, and ifa_addr is then null.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Address address =
        ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    // Without a netmask all 32 bits count, so the subnet holds this address alone.
    Ipv4Address netmask =
        entry->ifa_netmask != nullptr
            ? ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)
            : 0xFFFFFFFFu;
    interfaces.emplace_back(entry->ifa_name != nullptr ? entry->ifa_name : "", address, netmask);
  }
  freeifaddrs(list);
  return interfaces;
}

std::optional<Ipv4Address> parseIpv4(std::string_view text) {
  Ipv4Address address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    // Counting up to a fourth digit is enough to turn down "1234" below; three digits at most keep
    // the value within 999.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
    }
    unsigned value = 0;
    if (digits == 0 || digits > 3) return std::nullopt;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string formatIpv4(Ipv4Address address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool isLoopbackIpv4(Ipv4Address address) { return (address >> 24) == 127; }

bool isPrivateIpv4(Ipv4Address address) {
  // For the /12, 172.16 to 172.31 share the top 12 bits, (172 << 4) | 1 = 2753.
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1) ||
         (address >> 16) == ((192u << 8) | 168);
}

bool isLinkLocalIpv4(Ipv4Address address) { return (address >> 16) == ((169u << 8) | 254); }

}  // namespace platform::http
