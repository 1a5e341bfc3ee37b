// The addresses WinHTTP tries in turn for a host, as the resolver orders
// them (IPv6 and IPv4 mixed as RFC 6724 sorts them). libcurl alone would
// give the first of two addresses half of its connect bound; WinHTTP gives
// each the connect timeout, so the transfer pins one address at a time.
#pragma once

#include <string>
#include <vector>

namespace qm_platform {

// The numeric addresses of host, IPv6 ones in brackets, or none when it
// does not resolve within timeoutMs (0 or less: no limit).
std::vector<std::string> addressesOf(const std::string& host, int timeoutMs);

}  // namespace qm_platform
