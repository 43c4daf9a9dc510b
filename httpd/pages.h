// The answers built in memory: the torrent list, the folder pages, the tracker answer and the
// error answers. Names come from strangers' metainfo: every text put into HTML is escaped and
// every link is percent-encoded, so no name can run as markup or lead to another address.
#pragma once

#include <string>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

// &, <, >, " and ' as character references; everything else unchanged.
std::string html_escape(const std::string& text);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and "/" as a percent
// escape: spaces, "#", "?", "%", "+" and non-ASCII bytes reach the server as they were.
std::string url_encode(const std::string& text);

// A page answer of the torrent list and folder pages: the head, then `html` or `plain`.
std::string page_head(bool html);

std::string torrent_list(bool html);
std::string tracker_answer();

// The pages below a torrent's "files" field link relative to their own address. `base` is put in
// front of every link: empty when the address ends in "/", else the address's last field
// (encoded) and "/", so that the links resolve the same with and without the final slash.
std::string folder_page(const std::string& name, const std::string& base, bool html);
// Every file of a torrent with several files, by its whole path.
std::string file_list(torrent& t, const std::string& base, bool html);
// What lies directly below the folder `folder` (path components inside the torrent): its
// sub-folders first, then its files, each in the order of the torrent's file list. Empty when
// no file lies below that folder.
std::string sub_folder_page(torrent& t, const std::vector<std::string>& folder,
                            const std::string& base, bool html);

extern const std::string not_found_answer;
extern const std::string forbidden_answer;

}  // namespace kelvara
