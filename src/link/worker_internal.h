#pragma once

// Internal to the worker: the part of a session after a coordinator's set-up arrived.

#include "link/channel.h"
#include "link/messages.h"
#include "link/worker.h"

namespace orvo {

// Checks the set-up, loads (or keeps) the layer range, answers ready and serves forward
// requests until the coordinator ends the session or a frame is malformed. Runs under the
// worker's session lock; logs its own endings.
void serve_coordinator(LinkWorker& worker, LinkConnection& connection, const LinkSetup& setup);

}  // namespace orvo
