// Loopback port helpers for starting local servers in other processes.
//
// Threading: free functions, safe from any thread.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

// A TCP port on 127.0.0.1 that is free at this moment (the system picks it).
Result<int> FreeLoopbackPort();

// Whether a TCP connection to 127.0.0.1:port succeeds within timeout. The
// connection is closed again at once.
bool DialLoopback(int port, Duration timeout);

}  // namespace velmora::platform
