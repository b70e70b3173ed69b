// Ports for the servers that tests start: above the web tests' media sessions (20000-20999)
// and below the range from which the system gives ports to sockets that bind none (outgoing
// connections among them), which may hold any port of that range at any moment.
#pragma once

#include <fstream>

namespace kse::testing {

inline constexpr int kFirstTestPort = 21000;

// One past the last port for tests: the low end of the system's range.
inline int TestPortsEnd() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > kFirstTestPort + 1000 ? low : 32768;
}

}  // namespace kse::testing
