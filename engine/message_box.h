// Messages the user must see at once ("listen() failed."). Without a window system they go
// to the standard error stream as one line; the plug-in installs a dialog when a display is open.
#pragma once

#include <functional>
#include <string>

namespace kelvara {

void message_box(const std::string& text);

// Replaces how message_box shows its text; an empty function restores the error-stream form.
void set_message_box_handler(std::function<void(const std::string&)> handler);

}  // namespace kelvara
