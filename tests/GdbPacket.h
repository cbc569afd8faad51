// GDB remote packets as the tests' own clients and servers write them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The bytes as GDB's pairs of hex digits.
template <class Bytes>
std::string GdbHex(const Bytes& b) {
  std::string s;
  char c[3];
  for (auto v : b) {
    snprintf(c, sizeof c, "%02x", static_cast<uint8_t>(v));
    s += c;
  }
  return s;
}

// The payload framed as "$payload#checksum"; with GoodSum false the checksum is one off.
inline std::string GdbFrame(const std::string& Payload, bool GoodSum = true) {
  unsigned Sum = 0;
  for (char c : Payload)
    Sum += static_cast<uint8_t>(c);
  char acSum[4];
  snprintf(acSum, sizeof acSum, "%02x", (GoodSum ? Sum : Sum + 1) & 0xFF);
  return "$" + Payload + "#" + acSum;
}
