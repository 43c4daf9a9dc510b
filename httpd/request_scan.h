// Recognising a complete request in the bytes a client has sent so far.
//
// A request is complete when the text received, as it stands after a read, matches the
// whole-text pattern "(\S+) (\S+) (HTTP\S+)\r\n((.*\r\n)+)", where the text is cut after its
// first empty line ("\r\n\r\n") if it has one: whatever follows (a body, a second request) is no
// part of the head. So a request can be complete before its last header lines have come.
//
// The scanner looks at each byte once: every call resumes where the previous one stopped, so a
// request that arrives a byte at a time costs no more than one that arrives whole. Once the
// text can no longer match (a lone line feed, a request line of the wrong shape), the scanner
// looks at nothing more.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvara {

// Views into the text given to request_scanner::scan.
struct request_parts {
    std::string_view method, target, version;
    // The lines after the request line, each ended by CR LF, up to and including the empty line.
    std::string_view header_block;
};

class request_scanner {
  public:
    // REQUIRES: `text` starts with the text of every earlier call (it only grows).
    // The parts when the text as it stands is a complete request, else std::nullopt.
    std::optional<request_parts> scan(std::string_view text);
    // Bytes looked at over every call so far.
    std::size_t examined() const { return at_; }

  private:
    enum class phase { method, target, version, version_end, lines, dead };

    void step(std::string_view text);

    phase phase_ = phase::method;
    std::size_t at_ = 0;  // the next byte to look at
    // Ends of the method, the target and the version (the blank after each).
    std::size_t method_end_ = 0, target_end_ = 0, version_end_ = 0;
    // In the header lines: a CR waits for its LF; the last byte was the LF of a CR LF.
    bool pending_cr_ = false;
    bool line_ended_ = false;
    // The empty line has come: the text ends after it, whatever more arrives.
    bool cut_ = false;
};

}  // namespace kelvara
