// Puts the subsystems' periodic steps into the pump: HTTP server creation, tracker
// announces, the DHT, per-peer work, the background check of stored pieces, the once-a-second
// peer policy and the status refresh, and the have messages.
#pragma once

#include <functional>

namespace kelvara {

// `refresh_status` is the plug-in's own step (every instance's status line and tree marks).
void install_engine_steps(std::function<void()> refresh_status);

}  // namespace kelvara
