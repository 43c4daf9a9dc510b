// The order of a torrent's HTTP readers: claims kept in the order they were taken.
#include "torrent/readers.h"

namespace kelvara {

stream_readers::handle stream_readers::add(std::uint32_t piece, std::uint32_t last) {
    handle reader = readers_.insert(
        readers_.end(), stream_reader{piece, last, true, false, stream_reader::no_file});
    claim(reader);
    return reader;
}

void stream_readers::remove(handle reader) {
    readers_.erase(reader);
}

void stream_readers::claim(handle reader) {
    if (reader->claimed) return;
    after_claimed(reader);
    reader->claimed = true;
}

void stream_readers::release(handle reader) {
    if (!reader->claimed) return;
    reader->claimed = false;
    // Behind every claim; among the unclaimed, the order does not matter.
    readers_.splice(readers_.end(), readers_, reader);
}

void stream_readers::after_claimed(handle reader) {
    // A few hundred clients at most, and claims change seldom: a walk is cheap enough.
    auto at = readers_.begin();
    while (at != readers_.end() && (at->claimed || at == reader))
        ++at;
    if (at != reader) readers_.splice(at, readers_, reader);
}

}  // namespace kelvara
