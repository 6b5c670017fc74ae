// A miniaudio custom backend whose context always starts and which never has a device: the
// smallest engine the request handling can run over without a sound server.
#pragma once

#include "audio_backend.h"

namespace orvel::test {

AudioBackend noDeviceBackend();

}  // namespace orvel::test
