// The resolver threads and the engine's side of them. Only `shared` is touched by both sides,
// under its mutex; everything else belongs to the engine thread.
#include "engine/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/peer_id.h"
#include "engine/address.h"
#include "engine/pump.h"
#include "engine/wakeup.h"

namespace kelvara {

namespace {

using address_list = std::vector<std::uint32_t>;

// Between the engine thread and the resolver threads. Never destroyed: a thread may still be
// inside a lookup while the process exits.
struct shared_state {
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::string> names;                           // to look up, oldest first
    std::vector<std::pair<std::string, address_list>> done;  // answers not yet collected
    unsigned threads = 0, idle = 0;
    name_lookup lookup = nullptr;
};

shared_state& shared() {
    static auto* state = new shared_state;
    return *state;
}

// Every IPv4 address of the name, one per entry (duplicates weigh in the random choice).
address_list look_up(const std::string& host) {
    address_list found;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), "80", nullptr, &results) == 0) {
        for (addrinfo* ai = results; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            found.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        }
        freeaddrinfo(results);
    }
    return found;
}

void resolver_thread() {
    shared_state& s = shared();
    std::unique_lock held(s.lock);
    for (;;) {
        ++s.idle;
        s.work.wait(held, [&] { return !s.names.empty(); });
        --s.idle;
        std::string host = std::move(s.names.front());
        s.names.pop_front();
        const name_lookup lookup = s.lookup ? s.lookup : look_up;
        held.unlock();
        address_list found = lookup(host);
        held.lock();
        s.done.emplace_back(std::move(host), std::move(found));
        wake_from_any_thread();
    }
}

// The engine thread's side.

struct waiting_name {
    std::int64_t since;
    std::vector<resolved_handler> handlers;
};
struct cached_answer {
    address_list addresses;
    std::int64_t until;
};

std::map<std::string, waiting_name> waiting;
std::map<std::string, cached_answer> cache;
// Names handed to a thread whose answer has not come back yet (also after a timeout): they
// are not handed out again, so that a name that hangs holds one thread, not all of them.
std::set<std::string> in_threads;

// The process's generator as a standard random bit generator.
std::size_t random_index(std::size_t n) {
    const auto draw =
        static_cast<std::size_t>(random_number()) << 15 | static_cast<std::size_t>(random_number());
    return draw % n;
}

void answer(const std::string& host, const address_list& addresses,
            std::vector<resolved_handler>& handlers) {
    for (resolved_handler& done : handlers) {
        std::uint32_t chosen = no_address;
        if (addresses.empty()) {
            std::cout << "No address found" << '\n';
        } else {
            chosen = addresses[random_index(addresses.size())];
            std::cout << host << "=" << address_text(chosen) << '\n';
        }
        // A caller's failure is its own: the other callers and the pass go on.
        try {
            done(chosen);
        } catch (const std::exception& e) {
            std::cout.flush();
            std::cerr << e.what() << std::endl;
        }
    }
}

void hand_to_thread(const std::string& host) {
    if (!in_threads.insert(host).second) return;
    shared_state& s = shared();
    std::lock_guard held(s.lock);
    s.names.push_back(host);
    s.work.notify_one();
    if (s.idle >= s.names.size() || s.threads >= resolver_threads) return;
    // Without a thread the name waits for one that is busy now, or for its timeout.
    try {
        std::thread(resolver_thread).detach();
        ++s.threads;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "resolve: no resolver thread (" << e.what() << ")" << std::endl;
    }
}

void remember(const std::string& host, address_list addresses, std::int64_t now) {
    if (cache.size() >= 4 * max_waiting_names)
        std::erase_if(cache, [&](const auto& entry) { return entry.second.until <= now; });
    const std::int64_t lasts = addresses.empty() ? failure_cache_seconds : cache_seconds;
    cache[host] = {std::move(addresses), now + lasts};
}

}  // namespace

void resolve_async(const std::string& host, resolved_handler done) {
    const std::uint32_t numeric = parse_address(host);
    if (numeric != no_address) return done(numeric);

    const std::int64_t now = pump_clock();
    std::vector<resolved_handler> handlers;
    handlers.push_back(std::move(done));
    if (auto it = cache.find(host); it != cache.end() && now < it->second.until)
        return answer(host, it->second.addresses, handlers);
    if (auto it = waiting.find(host); it != waiting.end()) {
        it->second.handlers.push_back(std::move(handlers.front()));
        return;
    }
    if (waiting.size() >= max_waiting_names) {
        std::cout.flush();
        std::cerr << "resolve: " << max_waiting_names << " names wait already; " << host
                  << " not looked up" << std::endl;
        return answer(host, {}, handlers);
    }
    waiting[host] = {now, std::move(handlers)};
    hand_to_thread(host);
}

void deliver_lookups() {
    std::vector<std::pair<std::string, address_list>> finished;
    {
        shared_state& s = shared();
        std::lock_guard held(s.lock);
        finished.swap(s.done);
    }
    const std::int64_t now = pump_clock();
    for (auto& [host, addresses] : finished) {
        in_threads.erase(host);
        remember(host, addresses, now);
        auto it = waiting.find(host);
        if (it == waiting.end()) continue;
        std::vector<resolved_handler> handlers = std::move(it->second.handlers);
        waiting.erase(it);
        answer(host, addresses, handlers);
    }
    if (waiting.empty()) return;
    // Lookups out of time. A clock set back restarts a wait's time.
    std::vector<std::pair<std::string, std::vector<resolved_handler>>> late;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (now < it->second.since) it->second.since = now;
        if (now - it->second.since < lookup_timeout) {
            ++it;
            continue;
        }
        late.emplace_back(it->first, std::move(it->second.handlers));
        it = waiting.erase(it);
    }
    for (auto& [host, handlers] : late) {
        std::cout.flush();
        std::cerr << "resolve: no answer for " << host << " within " << lookup_timeout << " s"
                  << std::endl;
        answer(host, {}, handlers);
    }
}

std::size_t lookups_waiting() {
    return waiting.size();
}

void forget_resolved() {
    cache.clear();
}

void set_name_lookup(name_lookup lookup) {
    shared_state& s = shared();
    std::lock_guard held(s.lock);
    s.lookup = lookup;
}

name_lookup system_name_lookup() {
    return look_up;
}

}  // namespace kelvara
