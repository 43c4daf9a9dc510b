// Where Kelvara keeps what outlives a run (the DHT's routing table, the peer port, the log of
// window mode).
#pragma once

#include <string>

namespace kelvara {

// $XDG_STATE_HOME/kelvara, else ~/.local/state/kelvara, without a final "/"; empty when neither
// XDG_STATE_HOME nor HOME names an absolute folder (a relative XDG_STATE_HOME is ignored, as
// desktops do).
std::string state_folder();

}  // namespace kelvara
