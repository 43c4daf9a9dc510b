// The watch page's part that decides how its file reaches the video element: directly from the
// file's address, or converted through the play address (conversion.h), with a seek bar of its
// own that restarts the conversion at the asked time and shows the true position and duration.
// Beside it, what Kelvara holds verified ahead of the playhead.
#pragma once

#include <string>

#include "httpd/status.h"

namespace kelvara {

// The video element's opening tag: with the file's address as its source when the name says
// the browser plays it, else without a source until the probe has answered.
std::string watch_video_tag(torrent& t, const file_entry& f);
// The spans and the seek bar that go into the page's figures.
std::string watch_play_controls();
// The script that runs before the page's own: it defines playTime(), playLength() and
// showPlay(), which the page's figures use, and starts the probe once the page has loaded.
extern const char watch_play_script[];

}  // namespace kelvara
