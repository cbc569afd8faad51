/*
 * What the link check of the library's parts exists for: a function that the check is told
 * belongs to devdb/ and that calls the simulator configuration of sim/, through a declaration
 * that names no folder. Built beside the test, linked into nothing.
 */
#include <string>

namespace xr {
struct ProbeConfig;
bool ParseBackend(const std::string& text, ProbeConfig& p);
} // namespace xr

bool PartsUpwardCall(const std::string& text, xr::ProbeConfig& p) {
  return xr::ParseBackend(text, p);
}
