// The DHT node in the engine: its socket, its start, and the once-a-second work that keeps the
// routing table filled and looks up every torrent.
#include "tracker/dht/dht.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "common/digest.h"
#include "engine/address.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "engine/socket.h"
#include "peer/candidates.h"
#include "peer/dht_contact.h"
#include "peer/peer.h"
#include "peer/peer_acceptor.h"
#include "torrent/torrent.h"
#include "tracker/dht/node.h"
#include "tracker/dht/random.h"
#include "tracker/dht/resolve.h"
#include "tracker/dht/state_file.h"
#include "tracker/tracker_list.h"

namespace kelvara {

namespace {

using dht::endpoint;

// Datagrams read in one readable event; the rest wait for the next pass.
constexpr int datagrams_per_event = 64;
constexpr std::int64_t bootstrap_first_delay = 5;
constexpr std::int64_t bootstrap_longest_delay = 60;
constexpr std::int64_t start_retry = 10;
// Endpoints saved without an id asked in one bootstrap.
constexpr std::size_t max_saved_contacts = 16;
// Bucket refreshes started in one second; the rest wait for the next.
constexpr std::size_t max_refreshes = 4;

std::int64_t now_seconds() {
    return pump_steps.clock ? pump_steps.clock() : wall_clock();
}

// The node's datagram socket. Like every socket object it lives in socket_registry; this one
// is made once and lives as long as the process.
class dht_socket : public sock {
  public:
    dht_socket(std::uint16_t port, bool v6);
    void onread() override;
    void send(const endpoint& to, const std::string& datagram);
    dht::node* node = nullptr;

  private:
    void bind6(std::uint16_t port);
    bool v6_;
};

dht_socket::dht_socket(std::uint16_t port, bool v6)
    : sock(kind::datagram, v6 ? AF_INET6 : AF_INET), v6_(v6) {
    if (v6) {
        bind6(port);
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;
    local.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
    // Another program holds the port for UDP: any port will do, the announces name the peer
    // port on their own.
    local.sin_port = 0;
    (void)::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

// The IPv6 node's socket: IPv6 only (the IPv4 node has its own), on the IPv4 node's port when
// that is free.
void dht_socket::bind6(std::uint16_t port) {
    if (socket < 0) return;
    int one = 1;
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        ::close(socket);
        socket = -1;
        return;
    }
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
    local.sin6_port = 0;
    (void)::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

void dht_socket::send(const endpoint& to, const std::string& datagram) {
    if (to.v6 != v6_) return;  // the other node's
    if (v6_) {
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        std::memcpy(&remote.sin6_addr, to.address6.data(), 16);
        remote.sin6_port = to.port;
        (void)::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        return;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = to.address;
    remote.sin_port = to.port;
    // A datagram that cannot go is lost like one lost on the way: the query times out.
    (void)::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

void dht_socket::onread() {
    char buffer[dht::max_datagram_size];
    for (int i = 0; i < datagrams_per_event; ++i) {
        sockaddr_storage remote{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &remote;
        message.msg_namelen = sizeof remote;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
        if (n < 0) return;
        if (!node) continue;
        if (message.msg_flags & MSG_TRUNC) {
            // Longer than any KRPC message of ours: dropped whole, unread.
            ++node->counters.malformed;
            continue;
        }
        endpoint from;
        if (remote.ss_family == AF_INET6) {
            const auto& six = reinterpret_cast<const sockaddr_in6&>(remote);
            from = dht::endpoint6(&six.sin6_addr, six.sin6_port);
        } else {
            const auto& four = reinterpret_cast<const sockaddr_in&>(remote);
            from = {four.sin_addr.s_addr, four.sin_port};
        }
        if (from.v6 != v6_) continue;
        // A uTP peer's connection request on the peer port: a reset sends it to the TCP port
        // at once (KRPC messages begin with "d", a uTP request with 0x41).
        if (const auto reset = utp_reset_for(reinterpret_cast<const std::uint8_t*>(buffer),
                                             static_cast<std::size_t>(n),
                                             static_cast<std::uint32_t>(monotonic_us()))) {
            (void)::sendto(socket, reset->data(), reset->size(), 0,
                           reinterpret_cast<const sockaddr*>(&remote), message.msg_namelen);
            continue;
        }
        node->receive(from, std::string_view(buffer, static_cast<std::size_t>(n)), now_seconds());
    }
}

struct router {
    std::string host;
    std::uint16_t port = 0;  // network byte order
    std::uint32_t address = no_address;
    bool resolving = false;
    // A bracketed IPv6 literal, "[::1]:6881": a router of the IPv6 node (never resolved).
    bool v6 = false;
    endpoint at6;
};

struct torrent_search {
    std::int64_t next = 0;  // the regular lookup
    std::int64_t last = 0;  // when the last one ended
    // While the torrent has no peer it is looked up again this long after the last lookup,
    // twice as long each time, up to the regular interval.
    std::int64_t retry = retry_interval;
    std::uint32_t lookup = 0;
    std::set<endpoint> found;  // by the lookup under way or the last one
};

// One node and its socket: the IPv4 one, and the IPv6 one where an IPv6 socket can be made.
struct side {
    bool v6 = false;
    const char* tag = "dht: ";  // its log lines' start
    dht_socket* socket = nullptr;
    std::unique_ptr<dht::node> node;
    std::vector<dht::node_info> saved;  // the last run's nodes, for the bootstrap
    // IPv6 nodes heard of through the IPv4 node ("nodes6"), for the IPv6 node's bootstrap.
    std::vector<endpoint> heard;
    std::uint32_t bootstrap = 0;
    bool bootstrap_told = false;
    std::int64_t next_bootstrap = 0;
    std::int64_t bootstrap_delay = bootstrap_first_delay;
    std::map<torrent*, torrent_search> searches;
};

constexpr std::size_t max_heard = 16;

side v6_side() {
    side s;
    s.v6 = true;
    s.tag = "dht6: ";
    return s;
}

struct service {
    dht_settings settings;
    bool started = false;
    std::int64_t next_start = 0;
    std::int64_t last_second = -1;
    side four;
    side six = v6_side();
    std::vector<router> routers;
    std::int64_t next_save = 0;
    std::set<torrent*> warned;
};

// Made on first use and never destroyed.
service& the() {
    static service* s = [] {
        auto* made = new service;
        made->settings = dht_settings_from_environment();
        return made;
    }();
    return *s;
}

std::string hash_text(const torrent& t) {
    return hex_encode(t.info_hash);
}

bool running_lookup(const side& s, std::uint32_t id) {
    return id != 0 && s.node && s.node->running(id);
}

std::vector<router> parse_routers(const std::vector<std::string>& list) {
    std::vector<router> out;
    for (const std::string& entry : list) {
        std::size_t colon = entry.rfind(':');
        std::uint32_t port = 0;
        bool digits = colon != std::string::npos && colon + 1 < entry.size() && colon > 0;
        for (std::size_t i = colon + 1; digits && i < entry.size(); ++i) {
            digits = entry[i] >= '0' && entry[i] <= '9' && port < 65536;
            port = port * 10 + static_cast<std::uint32_t>(entry[i] - '0');
        }
        if (!digits || port == 0 || port > 65535) {
            std::cerr << "dht: bootstrap node \"" << entry << "\" is not HOST:PORT; left out"
                      << std::endl;
            continue;
        }
        router r;
        r.host = entry.substr(0, colon);
        r.port = htons(static_cast<std::uint16_t>(port));
        if (entry[0] == '[') {
            std::optional<host_port> hp = split_host_port(entry);
            std::optional<ip_address> ip = hp ? parse_ip(hp->host) : std::nullopt;
            if (!ip || ip->is_v4()) {
                std::cerr << "dht: bootstrap node \"" << entry << "\" is not HOST:PORT; left out"
                          << std::endl;
                continue;
            }
            r.v6 = true;
            r.at6 = dht::endpoint6(ip->bytes.data(), r.port);
            out.push_back(r);
            continue;
        }
        r.address = parse_address(r.host);
        out.push_back(r);
    }
    return out;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

void resolve_routers(service& s) {
    for (router& r : s.routers) {
        if (r.v6 || r.address != no_address || r.resolving) continue;
        r.resolving = true;
        dht::resolve_name(r.host, [&r](std::uint32_t address) {
            r.resolving = false;
            if (address == no_address) return;
            r.address = address;
            // A bootstrap that waits for its next try need not: there is a contact now.
            side& now = the().four;
            if (now.node && now.node->table.size() == 0 && !running_lookup(now, now.bootstrap))
                now.next_bootstrap = 0;
        });
    }
}

void search_due(side& s, std::int64_t now);

void start_bootstrap(service& sv, side& s, std::int64_t now) {
    // The routers are asked first; the saved nodes closest to this node's id after them, as a
    // lookup asks the nodes it knows (so a table of nodes long gone costs a few time-outs).
    // Nodes saved without their ids (a table that had emptied) are contacts, a few of them.
    std::vector<endpoint> contacts;
    std::vector<std::string> names;
    for (const router& r : sv.routers) {
        if (r.v6 != s.v6) continue;
        if (r.v6) {
            contacts.push_back(r.at6);
        } else if (r.address != no_address) {
            contacts.push_back({r.address, r.port});
        }
    }
    if (s.v6) {
        for (const router& r : sv.routers)
            if (r.v6) names.push_back(r.host + ":" + std::to_string(ntohs(r.port)));
        contacts.insert(contacts.end(), s.heard.begin(), s.heard.end());
        if (!s.heard.empty()) names.push_back("nodes heard of over IPv4");
        s.heard.clear();
        // Nothing to ask: no line, and another look in a while.
        if (contacts.empty()) {
            s.next_bootstrap = now + bootstrap_first_delay;
            return;
        }
    }
    std::vector<dht::node_info> known;
    for (const dht::node_info& n : s.saved) {
        if (n.id != dht::node_id{}) {
            known.push_back(n);
        } else if (contacts.size() < max_saved_contacts) {
            contacts.push_back(n.at);
        }
    }
    if (!s.v6) resolve_routers(sv);  // names that have no address yet, for the next try
    if (!s.bootstrap_told) {
        std::cout << s.tag << "bootstrap from " << joined(s.v6 ? names : sv.settings.bootstrap)
                  << (s.saved.empty() ? "" : " and the saved nodes") << '\n';
        s.bootstrap_told = true;
    }
    s.next_bootstrap = now + s.bootstrap_delay;
    side* sp = &s;
    s.bootstrap = s.node->start_lookup(
        dht::lookup::kind::find_node, s.node->id(), contacts, nullptr,
        [sp](const dht::lookup&) {
            side& done = *sp;
            done.bootstrap = 0;
            std::size_t nodes = done.node->table.size();
            if (nodes == 0) {
                done.next_bootstrap = now_seconds() + done.bootstrap_delay;
                done.bootstrap_delay = std::min(done.bootstrap_delay * 2, bootstrap_longest_delay);
                return;
            }
            done.bootstrap_delay = bootstrap_first_delay;
            std::cout << done.tag << "bootstrap done, " << nodes
                      << (nodes == 1 ? " node" : " nodes") << '\n';
            // The torrents need not wait for the next second.
            search_due(done, now_seconds());
        },
        now, known);
}

bool has_peers(const torrent& t) {
    return std::any_of(all_peers.begin(), all_peers.end(),
                       [&](const peer* p) { return p->torrent == &t; });
}

void search(side& s, torrent& t, std::int64_t now) {
    torrent_search& state = s.searches[&t];
    state.found.clear();
    const dht::node_id hash = t.info_hash;
    side* sp = &s;
    auto on_peers = [&t, sp](const endpoint& from, const std::vector<endpoint>& peers) {
        std::string compact;
        for (const endpoint& p : peers)
            compact += dht::compact_peer(p);
        std::set<endpoint>& found = sp->searches[&t].found;
        for (const endpoint& p : peers)
            if (found.size() < max_candidates) found.insert(p);  // a count for the log line
        std::cout << sp->tag << peers.size() << (peers.size() == 1 ? " peer" : " peers") << " for "
                  << hash_text(t) << " from " << dht::endpoint_text(from) << '\n';
        if (sp->v6) {
            add_peers6(t, compact, peer_source::dht(dht::host_of(from), from.port));
        } else {
            add_peers(t, compact, peer_source::dht(from.address, from.port));
        }
    };
    auto on_done = [&t, sp](const dht::lookup& finished) {
        side& done = *sp;
        torrent_search& st = done.searches[&t];
        st.lookup = 0;
        const std::int64_t at = now_seconds();
        std::vector<std::pair<dht::node_info, std::string>> targets = finished.announce_targets();
        const std::uint16_t port = listen_port_if_listening();
        if (port == 0) targets.clear();
        done.node->announce(t.info_hash, port, targets, at);
        st.last = at;
        st.next = at + lookup_interval;
        std::cout << done.tag << "lookup for " << hash_text(t) << ": " << st.found.size()
                  << (st.found.size() == 1 ? " peer" : " peers") << ", announced to "
                  << targets.size() << (targets.size() == 1 ? " node" : " nodes") << '\n';
    };
    std::uint32_t id =
        s.node->start_lookup(dht::lookup::kind::get_peers, hash, {}, on_peers, on_done, now);
    // It may have finished inside the call already.
    if (s.node->running(id)) state.lookup = id;
}

// A lookup for every torrent whose time has come and that has none under way.
void search_due(side& s, std::int64_t now) {
    for (torrent* t : torrents) {
        torrent_search& state = s.searches[t];
        if (running_lookup(s, state.lookup)) continue;
        const bool peerless = !has_peers(*t);
        if (!peerless) state.retry = retry_interval;
        if (now >= state.next) {
            search(s, *t, now);
        } else if (peerless && now >= state.last + state.retry) {
            state.retry = std::min(2 * state.retry, lookup_interval);
            search(s, *t, now);
        }
    }
}

// The IPv6 node beside the IPv4 one, with the same id, where an IPv6 socket can be made;
// without one everything stays IPv4 and nothing is said.
void start_v6(service& s, const dht::node_id& id, std::uint16_t port) {
    auto* socket = new dht_socket(port, true);
    if (socket->socket < 0 || socket->local_port() == 0) {
        delete socket;
        return;
    }
    side& six = s.six;
    side& four = s.four;
    six.socket = socket;
    six.node = std::make_unique<dht::node>(id, [](const endpoint& to, const std::string& datagram) {
        the().six.socket->send(to, datagram);
    });
    socket->node = six.node.get();
    six.node->v6 = true;
    six.node->set_own_port(socket->local_port());
    for (dht::node* n : {four.node.get(), six.node.get()})
        n->want = dht::want_n4 | dht::want_n6;
    four.node->other_nodes = [](const dht::node_id& target) {
        return the().six.node->table.closest(target, dht::bucket_size);
    };
    six.node->other_nodes = [](const dht::node_id& target) {
        return the().four.node->table.closest(target, dht::bucket_size);
    };
    // Nodes of the other family from an answer: asked whether they are there (the routing
    // table takes the ones that answer), and while the IPv6 table is empty its bootstrap's.
    four.node->on_other_nodes = [](const std::vector<dht::node_info>& nodes) {
        side& heard = the().six;
        for (const dht::node_info& n : nodes) {
            if (heard.node->table.size() == 0 && heard.heard.size() < max_heard &&
                std::find(heard.heard.begin(), heard.heard.end(), n.at) == heard.heard.end())
                heard.heard.push_back(n.at);
            heard.node->contact(n.at, now_seconds());
        }
    };
    six.node->on_other_nodes = [](const std::vector<dht::node_info>& nodes) {
        for (const dht::node_info& n : nodes)
            the().four.node->contact(n.at, now_seconds());
    };
    std::cout << "dht6: node " << hex_encode(id) << " on UDP port " << socket->local_port() << '\n';
}

bool start(service& s, std::int64_t now) {
    std::uint16_t port = 0;
    try {
        port = listen_port();
    } catch (const std::exception& error) {
        std::cerr << "dht: no peer port (" << error.what() << "); trying again in " << start_retry
                  << " s" << std::endl;
        s.next_start = now + start_retry;
        return false;
    }
    auto* socket = new dht_socket(port, false);
    if (socket->socket < 0 || socket->local_port() == 0) {
        delete socket;
        std::cerr << "dht: no UDP socket; trying again in " << start_retry << " s" << std::endl;
        s.next_start = now + start_retry;
        return false;
    }
    side& four = s.four;
    four.socket = socket;
    std::optional<dht::saved_state> saved = dht::read_state(dht::state_path());
    const dht::node_id id = saved ? saved->id : dht::random_id();
    four.node =
        std::make_unique<dht::node>(id, [](const endpoint& to, const std::string& datagram) {
            the().four.socket->send(to, datagram);
        });
    socket->node = four.node.get();
    // A node on both families may answer IPv6 peers too: they go to the torrent's candidates
    // under the same address rules.
    four.node->on_peers6 = [](const dht::node_id& hash, const endpoint& from,
                              std::string_view six) {
        if (torrent* t = find_torrent(hash))
            add_peers6(*t, six, peer_source::dht(from.address, from.port));
    };
    four.node->set_own_port(socket->local_port());
    if (saved)
        for (const dht::node_info& n : saved->nodes)
            if (dht::usable_endpoint(n.at)) four.saved.push_back(n);
    s.routers = parse_routers(s.settings.bootstrap);
    s.next_save = now + save_interval;
    s.started = true;

    dht_contact.port = socket->local_port();
    dht_contact.node_heard = [](std::uint32_t address, std::uint16_t node_port) {
        side& heard = the().four;
        if (heard.node) heard.node->contact({address, node_port}, now_seconds());
    };
    std::cout << "dht: node " << hex_encode(id) << " on UDP port " << socket->local_port() << ", "
              << four.saved.size() << " nodes saved" << '\n';
    start_v6(s, id, socket->local_port());
    return true;
}

// The IPv4 node's state (the IPv6 node's table is not kept: it is found anew each run).
void save(service& sv) {
    side& s = sv.four;
    if (!s.node) return;
    std::vector<dht::node_info> nodes = s.node->table.all();
    // A table emptied by a network that went away keeps the last run's nodes for the next.
    if (nodes.empty()) nodes = s.saved;
    if (!dht::write_state(dht::state_path(), {s.node->id(), nodes}))
        std::cerr << "dht: could not write " << dht::state_path() << std::endl;
}

// Torrents that no tracker serves cannot find peers with the DHT off: each says so once.
void warn_sourceless(service& s) {
    for (torrent* t : torrents) {
        if (s.warned.count(t)) continue;
        s.warned.insert(t);
        if (t->tracker_urls.empty()) {
            std::cout.flush();
            std::cerr << hash_text(*t)
                      << ": no tracker and the DHT is off (KELVARA_DHT=off): only peers that "
                         "connect to this one can be found"
                      << std::endl;
        }
    }
}

void every_second(service& sv, side& s, std::int64_t now) {
    dht::node& n = *s.node;
    n.tick(now);
    const bool empty = n.table.size() == 0;
    const bool bootstrapping = running_lookup(s, s.bootstrap);
    if (empty && !bootstrapping && now >= s.next_bootstrap) start_bootstrap(sv, s, now);
    if (empty || running_lookup(s, s.bootstrap)) return;

    for (const dht::node_id& target : n.table.refresh_targets(now, max_refreshes))
        n.start_lookup(dht::lookup::kind::find_node, target, {}, nullptr, nullptr, now);
    search_due(s, now);
}

void every_second(service& s, std::int64_t now) {
    every_second(s, s.four, now);
    if (s.six.node) every_second(s, s.six, now);
    const side& four = s.four;
    if (four.node->table.size() != 0 && !running_lookup(four, four.bootstrap) &&
        now >= s.next_save) {
        s.next_save = now + save_interval;
        save(s);
    }
}

}  // namespace

dht_settings dht_settings_from_environment() {
    dht_settings out;
    const char* off = std::getenv("KELVARA_DHT");
    out.enabled = !(off && std::string(off) == "off");
    const char* nodes = std::getenv("KELVARA_DHT_NODES");
    std::string list = nodes ? nodes : default_routers;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string entry = list.substr(at, comma - at);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty()) out.bootstrap.push_back(entry);
        at = comma + 1;
    }
    return out;
}

void dht_step() {
    service& s = the();
    const std::int64_t now = now_seconds();
    if (now == s.last_second) return;
    s.last_second = now;
    if (!s.settings.enabled) {
        refuse_utp_on_peer_port();
        return warn_sourceless(s);
    }
    if (!s.started && (now < s.next_start || !start(s, now))) return;
    every_second(s, now);
}

void stop_dht() {
    service& s = the();
    if (s.started) save(s);
}

bool dht_running() {
    return the().started;
}

std::size_t dht_node_count() {
    service& s = the();
    std::size_t n = 0;
    for (const side* sd : {&s.four, &s.six})
        if (sd->node) n += sd->node->table.size();
    return n;
}

std::string dht_status() {
    if (!dht_running()) return "";
    std::size_t n = dht_node_count();
    if (n == 0) return "DHT: no nodes yet";
    return "DHT: " + std::to_string(n) + (n == 1 ? " node" : " nodes");
}

}  // namespace kelvara
