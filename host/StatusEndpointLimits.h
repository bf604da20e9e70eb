#pragma once

// What the status endpoint for hotel IT may hold at once, so that the PMS port keeps descriptors
// for it whatever the endpoint's clients do.
namespace status_endpoint {

inline constexpr int kMaxConnections = 16;
// Its connections, its listening socket, and one being turned away.
inline constexpr int kDescriptors = kMaxConnections + 2;

} // namespace status_endpoint
