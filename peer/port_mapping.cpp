// The mapping thread and the engine's side of it. Only `shared` is touched by both sides,
// under its mutex; the gateway state belongs to the thread, everything else to the engine.
#include "peer/port_mapping.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/wakeup.h"
#include "peer/peer_acceptor.h"

namespace kelvara {

namespace {

struct mapping {
    bool ok = false;
    std::string protocol;  // "UPnP IGD" or "NAT-PMP"
    std::string external_address;
    std::uint16_t external_port = 0, internal_port = 0;
    bool udp = false;
    int lease = 0;  // seconds granted; 0: permanent
    std::string failure;
};

enum class job_kind { map, unmap };
struct job {
    job_kind kind;
    std::uint16_t port;
};

// Between the engine thread and the mapping thread. Never destroyed: the thread may still be
// waiting on a gateway while the process exits.
struct shared_state {
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<job> jobs;
    std::deque<mapping> results;
    bool thread_started = false;
    bool busy = false;
};

shared_state& shared() {
    static auto* state = new shared_state;
    return *state;
}

// --- the mapping thread ----------------------------------------------------------------------

// What the thread mapped last, to renew and delete it.
struct gateway_state {
    bool upnp = false, natpmp = false;
    UPNPUrls urls{};
    IGDdatas data{};
    std::string lan;
    std::uint16_t port = 0;
    bool udp = false;
};

gateway_state& gateway() {
    static auto* state = new gateway_state;
    return *state;
}

void forget_igd(gateway_state& g) {
    if (g.upnp) FreeUPNPUrls(&g.urls);
    g.urls = {};
    g.upnp = false;
}

int upnp_add(gateway_state& g, const std::string& port, const char* protocol, int& lease) {
    std::string seconds = std::to_string(lease);
    int rc =
        UPNP_AddPortMapping(g.urls.controlURL, g.data.first.servicetype, port.c_str(), port.c_str(),
                            g.lan.c_str(), "Kelvara", protocol, nullptr, seconds.c_str());
    if (rc == 725) {  // OnlyPermanentLeasesSupported
        lease = 0;
        rc = UPNP_AddPortMapping(g.urls.controlURL, g.data.first.servicetype, port.c_str(),
                                 port.c_str(), g.lan.c_str(), "Kelvara", protocol, nullptr, "0");
    }
    return rc;
}

// The devices whose description may be fetched; the others go to `skipped`.
UPNPDev* allowed_devices(UPNPDev* devices, std::uint16_t port, UPNPDev*& skipped) {
    UPNPDev* kept = nullptr;
    UPNPDev** tail = &kept;
    while (devices) {
        UPNPDev* next = devices->pNext;
        devices->pNext = nullptr;
        if (devices->descURL && gateway_url_allowed(devices->descURL, port)) {
            *tail = devices;
            tail = &devices->pNext;
        } else {
            devices->pNext = skipped;
            skipped = devices;
        }
        devices = next;
    }
    return kept;
}

bool upnp_map(std::uint16_t port, mapping& out, std::string& why) {
    gateway_state& g = gateway();
    forget_igd(g);
    int error = 0;
    UPNPDev* skipped = nullptr;
    UPNPDev* devices = allowed_devices(
        upnpDiscover(upnp_discovery_ms, nullptr, nullptr, 0, 0, 2, &error), port, skipped);
    freeUPNPDevlist(skipped);
    if (!devices) {
        why = "UPnP: no IGD answered";
        return false;
    }
    char lan[64] = "";
    int found = UPNP_GetValidIGD(devices, &g.urls, &g.data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    if ((found == 1 || found == 2) &&
        (!g.urls.controlURL || !gateway_url_allowed(g.urls.controlURL, port))) {
        FreeUPNPUrls(&g.urls);
        g.urls = {};
        why = "UPnP: the IGD's control URL is not one to call";
        return false;
    }
    if (found != 1 && found != 2) {
        if (found != 0) FreeUPNPUrls(&g.urls);
        g.urls = {};
        why = found == 0 ? "UPnP: no IGD answered" : "UPnP: a device answered, but no IGD";
        return false;
    }
    g.upnp = true;
    g.lan = lan;
    char external[40] = "";
    if (UPNP_GetExternalIPAddress(g.urls.controlURL, g.data.first.servicetype, external) != 0)
        external[0] = '\0';
    const std::string number = std::to_string(port);
    int lease = mapping_lease;
    const int tcp = upnp_add(g, number, "TCP", lease);
    if (tcp != 0) {
        why = std::string("UPnP IGD at ") + g.urls.controlURL + ": AddPortMapping TCP " + number +
              ": " + (strupnperror(tcp) ? strupnperror(tcp) : std::to_string(tcp));
        forget_igd(g);
        return false;
    }
    int udp_lease = lease;
    out.udp = upnp_add(g, number, "UDP", udp_lease) == 0;
    out.ok = true;
    out.protocol = "UPnP IGD";
    out.external_address = external;
    out.external_port = port;
    out.lease = lease;
    g.port = port;
    g.udp = out.udp;
    return true;
}

// Waits for the answer to the request just sent, resending as libnatpmp schedules it, for at
// most natpmp_answer_ms.
bool natpmp_answer(natpmp_t& n, natpmpresp_t& answer) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(natpmp_answer_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeval wait{};
        if (getnatpmprequesttimeout(&n, &wait) < 0) return false;
        if (wait.tv_sec * 1000000 + wait.tv_usec > left.count()) {
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
            wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        }
        if (n.s < 0 || n.s >= FD_SETSIZE) return false;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(n.s, &readable);
        ::select(n.s + 1, &readable, nullptr, nullptr, &wait);
        const int rc = readnatpmpresponseorretry(&n, &answer);
        if (rc >= 0) return true;
        if (rc != NATPMP_TRYAGAIN) return false;
    }
}

bool natpmp_request_mapping(natpmp_t& n, int protocol, std::uint16_t port, int lease,
                            natpmpresp_t& answer) {
    if (sendnewportmappingrequest(&n, protocol, port, port, static_cast<uint32_t>(lease)) < 0)
        return false;
    const int wanted = protocol == NATPMP_PROTOCOL_TCP ? NATPMP_RESPTYPE_TCPPORTMAPPING
                                                       : NATPMP_RESPTYPE_UDPPORTMAPPING;
    return natpmp_answer(n, answer) && answer.type == wanted;
}

bool natpmp_map(std::uint16_t port, mapping& out, std::string& why) {
    gateway_state& g = gateway();
    natpmp_t n{};
    if (initnatpmp(&n, 0, 0) < 0) {
        why = "NAT-PMP: no default gateway";
        return false;
    }
    in_addr gw{};
    gw.s_addr = n.gateway;
    const std::string at = std::string("NAT-PMP: gateway ") + inet_ntoa(gw);
    natpmpresp_t answer{};
    if (sendpublicaddressrequest(&n) < 0 || !natpmp_answer(n, answer) ||
        answer.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
        why = at + " did not answer";
        closenatpmp(&n);
        return false;
    }
    char external[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, external, sizeof external);
    if (!natpmp_request_mapping(n, NATPMP_PROTOCOL_TCP, port, mapping_lease, answer)) {
        why = at + " mapped no TCP port";
        closenatpmp(&n);
        return false;
    }
    out.ok = true;
    out.protocol = "NAT-PMP";
    out.external_address = external;
    out.external_port = answer.pnu.newportmapping.mappedpublicport;
    out.lease = static_cast<int>(answer.pnu.newportmapping.lifetime);
    out.udp = natpmp_request_mapping(n, NATPMP_PROTOCOL_UDP, port, mapping_lease, answer);
    closenatpmp(&n);
    g.natpmp = true;
    g.port = port;
    g.udp = out.udp;
    return true;
}

void unmap() {
    gateway_state& g = gateway();
    const std::string number = std::to_string(g.port);
    if (g.upnp) {
        UPNP_DeletePortMapping(g.urls.controlURL, g.data.first.servicetype, number.c_str(), "TCP",
                               nullptr);
        if (g.udp)
            UPNP_DeletePortMapping(g.urls.controlURL, g.data.first.servicetype, number.c_str(),
                                   "UDP", nullptr);
        forget_igd(g);
    }
    if (g.natpmp) {
        natpmp_t n{};
        natpmpresp_t answer{};
        if (initnatpmp(&n, 0, 0) >= 0) {
            // A lifetime of 0 deletes the mapping of that internal port.
            natpmp_request_mapping(n, NATPMP_PROTOCOL_TCP, g.port, 0, answer);
            if (g.udp) natpmp_request_mapping(n, NATPMP_PROTOCOL_UDP, g.port, 0, answer);
            closenatpmp(&n);
        }
        g.natpmp = false;
    }
}

mapping map_port(std::uint16_t port) {
    mapping out;
    out.internal_port = port;
    std::string upnp_why, natpmp_why;
    if (upnp_map(port, out, upnp_why)) return out;
    if (natpmp_map(port, out, natpmp_why)) return out;
    out.failure = upnp_why + "; " + natpmp_why;
    return out;
}

void mapping_thread() {
    shared_state& s = shared();
    std::unique_lock held(s.lock);
    for (;;) {
        s.work.wait(held, [&] { return !s.jobs.empty(); });
        const job next = s.jobs.front();
        s.jobs.pop_front();
        s.busy = true;
        held.unlock();
        std::optional<mapping> result;
        if (next.kind == job_kind::map) {
            result = map_port(next.port);
        } else {
            unmap();
        }
        held.lock();
        s.busy = false;
        if (result) s.results.push_back(std::move(*result));
        s.finished.notify_all();
        wake_from_any_thread();
    }
}

// Hands a job to the thread, starting it on first use; false when no thread can be had.
bool hand_over(job j) {
    shared_state& s = shared();
    std::lock_guard held(s.lock);
    if (!s.thread_started) {
        try {
            std::thread(mapping_thread).detach();
        } catch (const std::exception& e) {
            std::cout.flush();
            std::cerr << "port mapping: no mapping thread (" << e.what() << ")" << std::endl;
            return false;
        }
        s.thread_started = true;
    }
    s.jobs.push_back(j);
    s.work.notify_one();
    return true;
}

// --- the engine's side -----------------------------------------------------------------------

struct engine_side {
    bool started = false;
    bool waiting = false;  // a map job is with the thread
    std::int64_t next = 0;
    std::int64_t last_second = -1;
    std::uint16_t port = 0;
    std::optional<mapping> now;
};

engine_side& engine() {
    static engine_side state;
    return state;
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += ' ';  // the gateway's words: kept to printable ASCII
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void take(engine_side& e, mapping m, std::int64_t now) {
    e.waiting = false;
    if (m.ok) {
        std::cout << "port mapping: " << m.protocol << " maps "
                  << (m.external_address.empty() ? "?" : m.external_address) << ":"
                  << m.external_port << " (TCP" << (m.udp ? ", UDP" : "") << ") to port "
                  << m.internal_port << ", "
                  << (m.lease ? "for " + std::to_string(m.lease) + " s" : std::string("permanent"))
                  << '\n';
        e.next = now + (m.lease ? std::max<std::int64_t>(m.lease / 2, 30) : permanent_recheck);
    } else {
        // One line for each new failure, none while it stays the same.
        if (!e.now || e.now->ok || e.now->failure != m.failure) {
            std::cout.flush();
            std::cerr << "port mapping: none (" << m.failure << ")" << std::endl;
        }
        e.next = now + mapping_retry;
    }
    e.now = std::move(m);
}

}  // namespace

bool gateway_url_allowed(std::string_view url, std::uint16_t peer_port) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return false;
    url.remove_prefix(scheme.size());
    const std::size_t end = std::min(url.find('/'), url.size());
    const std::string_view authority = url.substr(0, end);
    const std::size_t colon = authority.find(':');
    const std::string host(authority.substr(0, colon));
    unsigned port = 80;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return false;
    }
    in_addr address{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    const std::uint32_t a = ntohl(address.s_addr);
    const unsigned first = a >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    constexpr unsigned local_http_port = 5700;  // the HTTP server on 127.0.0.1
    return port != local_http_port && port != peer_port;
}

bool port_mapping_enabled() {
    const char* off = std::getenv("KELVARA_NAT");
    return !(off && std::string(off) == "off");
}

void port_mapping_step(std::int64_t now) {
    static const bool enabled = port_mapping_enabled();
    engine_side& e = engine();
    if (!enabled || now == e.last_second) return;
    e.last_second = now;
    {
        shared_state& s = shared();
        std::deque<mapping> done;
        {
            std::lock_guard held(s.lock);
            done.swap(s.results);
        }
        for (mapping& m : done)
            take(e, std::move(m), now);
    }
    if (e.waiting) return;
    if (!e.started) {
        // The port to map is the acceptor's: made here when no tracker or DHT made it yet, since
        // the mapping is there for peers that connect to it.
        if (now < e.next) return;
        try {
            e.port = listen_port();
        } catch (const std::exception& error) {
            std::cout.flush();
            std::cerr << "port mapping: no peer port (" << error.what() << "); trying again in "
                      << mapping_retry << " s" << std::endl;
            e.next = now + mapping_retry;
            return;
        }
        e.started = true;
    } else if (now < e.next) {
        return;
    }
    if (hand_over({job_kind::map, e.port})) {
        e.waiting = true;
    } else {
        e.next = now + mapping_retry;
    }
}

void stop_port_mapping(std::int64_t budget_ms) {
    engine_side& e = engine();
    if (!e.started) return;
    e.started = false;
    if (!hand_over({job_kind::unmap, e.port})) return;
    shared_state& s = shared();
    std::unique_lock held(s.lock);
    // Bounded: a gateway that does not answer keeps its lease until it runs out.
    s.finished.wait_for(held, std::chrono::milliseconds(budget_ms),
                        [&] { return s.jobs.empty() && !s.busy; });
}

std::string port_mapping_json() {
    const engine_side& e = engine();
    if (!e.now) return "null";
    const mapping& m = *e.now;
    if (!m.ok) return "{\"failure\":" + json_text(m.failure) + "}";
    return "{\"protocol\":" + json_text(m.protocol) + ",\"external_address\":" +
           (m.external_address.empty() ? std::string("null") : json_text(m.external_address)) +
           ",\"external_port\":" + std::to_string(m.external_port) +
           ",\"internal_port\":" + std::to_string(m.internal_port) +
           ",\"udp\":" + (m.udp ? "true" : "false") +
           ",\"lease_seconds\":" + std::to_string(m.lease) + "}";
}

}  // namespace kelvara
