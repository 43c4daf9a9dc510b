#include "plugin/engine_steps.h"

#include "engine/pump.h"
#include "engine/url_fetch.h"
#include "engine/wakeup.h"
#include "httpd/http_server.h"
#include "peer/peer.h"
#include "peer/port_mapping.h"
#include "peer/recent_rates.h"
#include "peer/web_seed.h"
#include "torrent/check.h"
#include "tracker/dht/dht.h"
#include "tracker/lsd.h"
#include "tracker/tracker_list.h"

namespace kelvara {

void install_engine_steps(std::function<void()> refresh_status) {
    pump_steps.create_http_server = [] {
        create_http_server();
        http_server_step(pump_clock());
    };
    // URL fetches and TLS handshakes end in bounded time as the announces do.
    pump_steps.announce_trackers = [] {
        expire_url_fetches(pump_clock());
        announce_trackers();
    };
    // Local peers are a source beside the DHT, with a once-a-second step of their own; so is
    // the router's port mapping.
    pump_steps.dht = [] {
        dht_step();
        lsd_step();
        port_mapping_step(pump_clock());
    };
    pump_steps.per_peer_work = [] {
        per_peer_work();
        web_seed_step();
    };
    // The check gives way to HTTP clients; while it has work, passes follow each other. Its
    // hashing runs beside the engine.
    hash_slices_in_thread = true;
    pump_steps.check_pieces = [] {
        if (check_pieces(http_work_waiting)) post_pump_message();
    };
    pump_steps.connect_peers = connect_peers;
    pump_steps.drop_peer = drop_peer;
    pump_steps.count_peers = peer_count;
    // The counters the current rates come from are sampled before the status shows them.
    pump_steps.refresh_status = [refresh = std::move(refresh_status)] {
        for (torrent* t : torrents)
            sample_transfer(*t, pump_clock());
        if (refresh) refresh();
    };
    pump_steps.announce_pieces = announce_pieces;
}

}  // namespace kelvara
