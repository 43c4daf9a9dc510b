#include "peer/dht_contact.h"

namespace kelvara {

dht_contact_hooks dht_contact;

void tell_dht(const ip_address& address, std::uint16_t port) {
    if (port != 0 && address.is_v4() && dht_contact.node_heard)
        dht_contact.node_heard(address.v4(), port);
}

}  // namespace kelvara
