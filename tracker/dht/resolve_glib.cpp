#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "engine/address.h"
#include "tracker/dht/resolve.h"

namespace kelvara::dht {

namespace {

struct request {
    std::function<void(std::uint32_t)> done;
};

void on_resolved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<request> r(static_cast<request*>(data));
    GError* error = nullptr;
    GList* addresses =
        g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &error);
    std::uint32_t found = no_address;
    for (GList* a = addresses; a && found == no_address; a = a->next) {
        auto* address = G_INET_ADDRESS(a->data);
        if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) continue;
        std::memcpy(&found, g_inet_address_to_bytes(address), 4);
    }
    if (addresses) g_resolver_free_addresses(addresses);
    if (error) g_error_free(error);
    r->done(found);
}

}  // namespace

void resolve_name(const std::string& host, std::function<void(std::uint32_t)> done) {
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_with_flags_async(resolver, host.c_str(),
                                               G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr,
                                               on_resolved, new request{std::move(done)});
    g_object_unref(resolver);
}

}  // namespace kelvara::dht
