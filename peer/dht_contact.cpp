#include "peer/dht_contact.h"

namespace kelvara {

dht_contact_hooks dht_contact;

void tell_dht(std::uint32_t address, std::uint16_t port) {
    if (port != 0 && dht_contact.node_heard) dht_contact.node_heard(address, port);
}

}  // namespace kelvara
