#include "httpd/pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "common/digest.h"
#include "common/text.h"
#include "httpd/status.h"
#include "peer/peer_acceptor.h"
#include "torrent/verify.h"

namespace kelvara {

const std::string not_found_answer = "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nNot found";
const std::string forbidden_answer = "HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\nForbidden";

namespace {

// One entry of a folder page: bold when ready, the link, the text and a line end inside it.
std::string entry(const std::string& href, const std::string& text, bool ready) {
    std::string out = ready ? "<b>" : "";
    out += "<a href='" + href + "'>" + html_escape(text) + "\n</a>";
    if (ready) out += "</b>";
    return out + "<br />";
}

std::string folder_head(bool html, bool all_ready) {
    std::string page = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/") +
                       (html ? "html" : "plain") + "; charset=UTF-8\r\n\r\n";
    if (html) {
        page += "<!DOCTYPE html>\n";
        // While a file is missing, the page shows the news every 9 seconds.
        if (!all_ready) page += "<meta http-equiv='refresh' content='9'>\n";
    }
    return page;
}

}  // namespace

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string url_encode(const std::string& text) {
    return percent_encode(text, "/");
}

std::string page_head(bool html) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/") + (html ? "html" : "plain") +
           "\r\nConnection: close\r\n\r\n";
}

std::string torrent_list(bool html) {
    std::string page = page_head(html);
    if (html) page += "<!DOCTYPE html>\n";
    for (torrent* t : torrents) {
        std::string hex = hex_encode(t->info_hash);
        if (!html) {
            page += hex + "\n";
        } else if (metadata_verified(*t)) {
            page += "<a href='" + hex + "/files/'>" + hex + " / " + html_escape(info_of(*t).name) +
                    "</a><br />\n";
        }
    }
    return page;
}

std::string tracker_answer() {
    std::uint16_t port = htons(listen_port());
    std::string entry = {'\x7f', '\0', '\0', '\x01'};
    entry.append(reinterpret_cast<const char*>(&port), 2);
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
           bencode(bvalue(std::vector<bentry>{{"peers", bvalue(entry)}}));
}

std::string folder_page(const std::string& name, const std::string& base, bool html) {
    std::string page = page_head(html);
    page += html ? "<!DOCTYPE html>\n<a href='" + base + url_encode(name) + "/'>" +
                       html_escape(name) + "</a>"
                 : name;
    return page;
}

std::string file_list(torrent& t, const std::string& base, bool html) {
    const std::vector<file_entry> files = file_entries(t);
    std::vector<bool> ready(files.size());
    for (const file_entry& f : files)
        ready[f.index] = file_verified(t, f.index);
    std::string page =
        folder_head(html, std::find(ready.begin(), ready.end(), false) == ready.end());
    for (const file_entry& f : files)
        page += html ? entry(base + url_encode(f.path), f.path, ready[f.index]) : f.path + "\n";
    return page;
}

std::string sub_folder_page(torrent& t, const std::vector<std::string>& folder,
                            const std::string& base, bool html) {
    const std::vector<metainfo_file>& files = info_of(t).files;
    struct item {
        std::string name;
        bool ready = true;
    };
    std::vector<item> folders, leaves;
    bool any = false;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::vector<std::string>& path = files[k].path;
        if (path.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), path.begin()))
            continue;
        any = true;
        bool ready = file_verified(t, static_cast<std::uint32_t>(k));
        const std::string& below = path[folder.size()];
        if (path.size() == folder.size() + 1) {
            leaves.push_back({below, ready});
            continue;
        }
        auto it = std::find_if(folders.begin(), folders.end(),
                               [&](const item& f) { return f.name == below; });
        if (it == folders.end()) {
            folders.push_back({below, ready});
        } else {
            it->ready = it->ready && ready;
        }
    }
    if (!any) return "";
    bool all_ready = std::all_of(folders.begin(), folders.end(), [](auto& f) { return f.ready; }) &&
                     std::all_of(leaves.begin(), leaves.end(), [](auto& f) { return f.ready; });
    std::string page = folder_head(html, all_ready);
    for (const item& f : folders)
        page +=
            html ? entry(base + url_encode(f.name) + "/", f.name + "/", f.ready) : f.name + "/\n";
    for (const item& f : leaves)
        page += html ? entry(base + url_encode(f.name), f.name, f.ready) : f.name + "\n";
    return page;
}

}  // namespace kelvara
