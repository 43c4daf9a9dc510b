#include "engine/message_box.h"

#include <iostream>

namespace kelvara {

namespace {
std::function<void(const std::string&)>& handler() {
    static std::function<void(const std::string&)> installed;
    return installed;
}
}  // namespace

void message_box(const std::string& text) {
    if (handler()) {
        handler()(text);
    } else {
        std::cerr << text << std::endl;
    }
}

void set_message_box_handler(std::function<void(const std::string&)> h) {
    handler() = std::move(h);
}

}  // namespace kelvara
