#include "torrent/metainfo.h"

namespace kelvara {

std::string metainfo_file::path_text() const {
    std::string text;
    for (const std::string& element : path)
        text += (text.empty() ? "" : "/") + element;
    return text;
}

metainfo make_metainfo(const bvalue& info) {
    metainfo m;
    m.name = info.lookup("name").text;
    m.piece_length = static_cast<std::uint32_t>(info.lookup("piece length").integer);
    m.piece_hashes = info.lookup("pieces").text;
    m.multi_file = info.has("files");
    m.is_private = info.lookup("private").integer == 1;
    auto add = [&](const bvalue& entry, const std::vector<bvalue>& path) {
        metainfo_file& f = m.files.emplace_back();
        f.path.reserve(path.size());
        for (const bvalue& element : path)
            f.path.push_back(element.text);
        f.offset = m.total_length;
        f.length = static_cast<std::uint64_t>(entry.lookup("length").integer);
        m.total_length += f.length;
    };
    if (m.multi_file) {
        const std::vector<bvalue>& files = info.lookup("files").list;
        m.files.reserve(files.size());
        for (const bvalue& entry : files)
            add(entry, entry.lookup("path").list);
    } else {
        add(info, {});
    }
    m.file_starts.reserve(m.files.size() + 1);
    for (const metainfo_file& f : m.files)
        m.file_starts.push_back(f.offset);
    m.file_starts.push_back(m.total_length);
    return m;
}

}  // namespace kelvara
