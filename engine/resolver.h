// Host names to IPv4 addresses without ever blocking the engine thread.
//
// resolve_async answers through its callback, always on the engine thread: at once for numeric
// text and for a name whose answer is cached, otherwise from a later pump pass, when the
// lookup has finished on one of the resolver threads or `lookup_timeout` seconds have gone by,
// whichever comes first. The resolver threads (at most `resolver_threads`, started as lookups
// need them) run the platform's name lookup and hand each answer back to the pump, which
// collects them at the start of every pass (deliver_lookups); they touch nothing of the engine.
// A lookup that outlives its time goes on in its thread, and its late answer still fills the
// cache. Answers are cached by name: addresses for `cache_seconds`, "none" for
// `failure_cache_seconds`.
//
// Each answer picks one of the name's IPv4 addresses at random
// with the process's generator and writes "host=a.b.c.d" to standard output, or "No address
// found" when there is none; a lookup that times out also writes one line to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

inline constexpr std::int64_t lookup_timeout = 15;
inline constexpr std::int64_t cache_seconds = 300;
inline constexpr std::int64_t failure_cache_seconds = 60;
inline constexpr unsigned resolver_threads = 4;
// Names waiting for an answer at once; a lookup beyond them answers "none" at once.
inline constexpr std::size_t max_waiting_names = 256;

// The address, or no_address when the name has none (or gave no answer in time).
using resolved_handler = std::function<void(std::uint32_t address)>;

void resolve_async(const std::string& host, resolved_handler done);

// The pump's step: callbacks for lookups that have finished or timed out.
void deliver_lookups();

// Names whose callers are still waiting for an answer.
std::size_t lookups_waiting();

// Empties the cache (for tests).
void forget_resolved();

// What the resolver threads run for a name: getaddrinfo unless a test puts another in (one that
// blocks, to stand for a lookup that never ends). Every IPv4 address, one per entry.
using name_lookup = std::vector<std::uint32_t> (*)(const std::string& host);
void set_name_lookup(name_lookup lookup);
name_lookup system_name_lookup();

}  // namespace kelvara
