// The DHT node's id and routing table between runs: one file, dht.dat, in the user's state
// folder ($XDG_STATE_HOME/kelvara, else ~/.local/state/kelvara), written on exit and every
// quarter of an hour.
//
// The file is a bencoded dictionary: "id", the node id (20 bytes), and "nodes", the live nodes
// as compact node info (26 bytes each, at most `max_saved_nodes`). A file that is missing,
// longer than `max_state_size`, not strict bencoding or not of this shape gives nothing: the
// node then starts afresh with a new id. The file is written to dht.dat.new and renamed over
// the old one, so a crash in between leaves the old file whole; a link in the file's place is
// neither followed nor written through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {

inline constexpr std::size_t max_saved_nodes = 2000;
inline constexpr std::size_t max_state_size = 64 * 1024;

struct saved_state {
    node_id id{};
    std::vector<node_info> nodes;
};

// The file in state_folder() (common/state_folder.h).
std::string state_path();

std::string encode_state(const saved_state& state);
std::optional<saved_state> decode_state(std::string_view bytes);

std::optional<saved_state> read_state(const std::string& path);
// Creates the folders it needs (mode 0700); false when the file could not be written.
bool write_state(const std::string& path, const saved_state& state);

}  // namespace kelvara::dht
