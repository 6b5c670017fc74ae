#pragma once

#include <memory>
#include <vector>

#include "endpoint.h"

namespace orvel {

// Closes endpoints, in the given order, without ever blocking the caller for long.
//
// Uninitialising a device waits for its callbacks to end, and a sound server that dropped a
// stream can make that wait forever. Each endpoint is therefore closed on a thread of its
// own that owns it until the library returns: memory a callback may still touch is freed
// only after the device is really closed. Returns false when some endpoint was still not
// closed at the deadline; its thread goes on owning it.
bool closeEndpoints(std::vector<std::unique_ptr<Endpoint>> endpoints);

}  // namespace orvel
