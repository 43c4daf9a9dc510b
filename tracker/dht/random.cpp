#include "tracker/dht/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kelvara::dht {

void random_bytes(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // No kernel source (a very old kernel or a seccomp filter): the standard library's
            // device, which is the same source where it works at all.
            std::random_device device;
            for (; n > 0; --n)
                *out++ = static_cast<std::uint8_t>(device());
            return;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

node_id random_id() {
    node_id id;
    random_bytes(id.data(), id.size());
    return id;
}

}  // namespace kelvara::dht
