#include "tracker/dht/krpc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/bencode.h"
#include "engine/address.h"

namespace kelvara::dht {

namespace {

// KRPC nests three levels (message, arguments, values); a little room for extensions.
constexpr int max_depth = 6;
constexpr std::size_t max_elements = 512;

// A recursive-descent check of strict bencoding: the decoder of common/ is lenient (it reads
// integers the way strtoll does and stops after the first value) and writes a hex dump for
// what it cannot read, which no stranger on the DHT should be able to cause.
class strict_reader {
  public:
    explicit strict_reader(std::string_view bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}

    bool whole() { return value(0) && p_ == end_; }

  private:
    bool value(int depth) {
        if (p_ == end_ || ++elements_ > max_elements) return false;
        switch (*p_) {
            case 'i':
                return integer();
            case 'l':
            case 'd': {
                if (depth == max_depth) return false;
                bool dict = *p_++ == 'd';
                while (p_ != end_ && *p_ != 'e') {
                    if (dict && !string()) return false;
                    if (!value(depth + 1)) return false;
                }
                if (p_ == end_) return false;
                ++p_;
                return true;
            }
            default:
                return string();
        }
    }

    bool integer() {
        ++p_;  // 'i'
        if (p_ != end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        std::size_t n = static_cast<std::size_t>(p_ - digits);
        if (n == 0 || n > 18 || p_ == end_ || *p_ != 'e') return false;
        if (digits[0] == '0' && (n > 1 || digits[-1] == '-')) return false;  // "i03e", "i-0e"
        ++p_;
        return true;
    }

    bool string() {
        const char* digits = p_;
        std::size_t length = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            length = length * 10 + static_cast<std::size_t>(*p_ - '0');
            if (++p_ - digits > 5) return false;  // no datagram holds 100000 bytes
        }
        if (p_ == digits || p_ == end_ || *p_ != ':') return false;
        if (digits[0] == '0' && p_ - digits > 1) return false;
        ++p_;
        if (static_cast<std::size_t>(end_ - p_) < length) return false;
        p_ += length;
        return true;
    }

    const char* p_;
    const char* end_;
    std::size_t elements_ = 0;
};

bool to_id(const bvalue& v, node_id& out) {
    if (v.text.size() != out.size()) return false;
    std::memcpy(out.data(), v.text.data(), out.size());
    return true;
}

endpoint read_endpoint(const char* at) {
    endpoint e;
    std::memcpy(&e.address, at, 4);
    std::memcpy(&e.port, at + 4, 2);
    return e;
}

endpoint read_endpoint6(const char* at) {
    std::uint16_t port;
    std::memcpy(&port, at + 16, 2);
    return endpoint6(at, port);
}

const char* read_nodes(const bvalue& v, std::vector<node_info>& out) {
    const std::string& s = v.text;
    if (s.size() % compact_node_size != 0) return "nodes not in 26-byte entries";
    if (s.size() / compact_node_size > max_nodes_read) return "too many nodes";
    for (std::size_t at = 0; at < s.size(); at += compact_node_size) {
        node_info n;
        std::memcpy(n.id.data(), s.data() + at, 20);
        n.at = read_endpoint(s.data() + at + 20);
        out.push_back(n);
    }
    return nullptr;
}

const char* read_nodes6(const bvalue& v, std::vector<node_info>& out) {
    const std::string& s = v.text;
    if (s.size() % compact_node6_size != 0) return "nodes6 not in 38-byte entries";
    if (s.size() / compact_node6_size > max_nodes_read) return "too many nodes";
    for (std::size_t at = 0; at < s.size(); at += compact_node6_size) {
        node_info n;
        std::memcpy(n.id.data(), s.data() + at, 20);
        n.at = read_endpoint6(s.data() + at + 20);
        out.push_back(n);
    }
    return nullptr;
}

const char* read_query(const bvalue& root, message& out) {
    out.method = root.lookup("q").text;
    if (out.method.empty()) return "query without a method";
    const bvalue& a = root.lookup("a");
    if (!to_id(a.lookup("id"), out.id)) return "query without a 20-byte id";
    out.read_only = a.lookup("ro").integer == 1;
    for (const bvalue& w : a.lookup("want").list) {
        if (w.text == "n4") out.want |= want_n4;
        if (w.text == "n6") out.want |= want_n6;
    }
    if (out.method == "find_node") {
        if (!to_id(a.lookup("target"), out.target)) return "find_node without a 20-byte target";
    } else if (out.method == "get_peers" || out.method == "announce_peer") {
        if (!to_id(a.lookup("info_hash"), out.target)) return "query without a 20-byte info_hash";
    }
    if (out.method == "announce_peer") {
        out.token = a.lookup("token").text;
        if (out.token.empty() || out.token.size() > max_token_size)
            return "announce_peer without a token";
        out.implied_port = a.lookup("implied_port").integer == 1;
        std::int64_t port = a.lookup("port").integer;
        if (!out.implied_port && (port <= 0 || port > 65535)) return "announce_peer without a port";
        out.port = static_cast<std::uint16_t>(out.implied_port ? 0 : port);
    }
    return nullptr;
}

const char* read_response(const bvalue& root, message& out) {
    const bvalue& r = root.lookup("r");
    if (!to_id(r.lookup("id"), out.id)) return "response without a 20-byte id";
    if (const char* why = read_nodes(r.lookup("nodes"), out.nodes)) return why;
    if (const char* why = read_nodes6(r.lookup("nodes6"), out.nodes6)) return why;
    const bvalue& token = r.lookup("token");
    if (token.text.size() > max_token_size) return "token too long";
    out.token = token.text;
    if (r.has("values")) {
        out.has_values = true;
        const std::vector<bvalue>& values = r.lookup("values").list;
        if (values.size() > max_values_read) return "too many values";
        for (const bvalue& v : values) {
            if (v.text.size() == compact_peer6_size) {
                out.values6 += v.text;
                continue;
            }
            if (v.text.size() != compact_peer_size) return "value not a 6-byte peer";
            out.values.push_back(read_endpoint(v.text.data()));
        }
    }
    const bvalue& ip = root.lookup("ip");
    if (ip.text.size() == compact_peer_size) {
        out.has_observed = true;
        out.observed = read_endpoint(ip.text.data());
    }
    return nullptr;
}

// The encoder of KRPC's few shapes. (common/'s encoder writes an empty byte string as "i0e",
// and a response may well carry an empty "nodes".)
class writer {
  public:
    writer& raw(std::string_view s) {
        out_ += s;
        return *this;
    }
    writer& str(std::string_view s) {
        out_ += std::to_string(s.size());
        out_ += ':';
        out_ += s;
        return *this;
    }
    writer& id(const node_id& d) { return str({reinterpret_cast<const char*>(d.data()), 20}); }
    writer& num(std::int64_t v) {
        out_ += 'i';
        out_ += std::to_string(v);
        out_ += 'e';
        return *this;
    }
    std::string done() { return std::move(out_); }

  private:
    std::string out_;
};

// The tail every query shares after its "a" dictionary: method, transaction, kind.
std::string query_end(writer& w, std::string_view method, std::string_view transaction) {
    return w.raw("e1:q").str(method).raw("1:t").str(transaction).raw("1:y1:qe").done();
}

std::string response_end(writer& w, std::string_view transaction) {
    return w.raw("e1:t").str(transaction).raw("1:y1:re").done();
}

void want_list(writer& w, int want) {
    if (want == 0) return;
    w.raw("4:wantl");
    if (want & want_n4) w.raw("2:n4");
    if (want & want_n6) w.raw("2:n6");
    w.raw("e");
}

// "nodes" and "nodes6" as `keys` asks (their sorted order is this one).
void node_lists(writer& w, int keys, const std::vector<node_info>& nodes,
                const std::vector<node_info>& nodes6) {
    if (keys & want_n4) w.raw("5:nodes").str(compact_nodes(nodes));
    if (keys & want_n6) w.raw("6:nodes6").str(compact_nodes(nodes6));
}

}  // namespace

bool strict_bencoding(std::string_view bytes) {
    return strict_reader(bytes).whole();
}

const char* parse(std::string_view datagram, message& out) {
    if (datagram.size() > max_datagram_size) return "datagram too long";
    if (datagram.empty() || datagram[0] != 'd') return "not a dictionary";
    if (!strict_bencoding(datagram)) return "not strict bencoding";
    bvalue root;
    try {
        root = bdecode(datagram);
    } catch (const std::exception&) {
        return "not strict bencoding";  // the check above lets nothing through that fails here
    }
    out = message{};
    out.transaction = root.lookup("t").text;
    if (out.transaction.empty() || out.transaction.size() > max_transaction_size)
        return "no transaction id";
    const std::string& y = root.lookup("y").text;
    if (y == "q") {
        out.kind = message_kind::query;
        return read_query(root, out);
    }
    if (y == "r") {
        out.kind = message_kind::response;
        return read_response(root, out);
    }
    if (y == "e") {
        out.kind = message_kind::error;
        const std::vector<bvalue>& e = root.lookup("e").list;
        if (e.size() < 2) return "error without code and text";
        out.error = e[0].integer;
        out.error_text = e[1].text.substr(0, 200);
        return nullptr;
    }
    return "unknown message kind";
}

std::string compact_nodes(const std::vector<node_info>& nodes) {
    std::string out;
    out.reserve(nodes.size() * compact_node_size);
    for (const node_info& n : nodes) {
        out.append(reinterpret_cast<const char*>(n.id.data()), 20);
        out += compact_peer(n.at);
    }
    return out;
}

endpoint endpoint6(const void* sixteen, std::uint16_t port) {
    endpoint e;
    e.v6 = true;
    std::memcpy(e.address6.data(), sixteen, 16);
    e.port = port;
    return e;
}

ip_address host_of(const endpoint& e) {
    return e.v6 ? ip_address::from_bytes(e.address6.data()) : ip_address(e.address);
}

std::string compact_peer(const endpoint& e) {
    if (e.v6) {
        std::string out(compact_peer6_size, '\0');
        std::memcpy(out.data(), e.address6.data(), 16);
        std::memcpy(out.data() + 16, &e.port, 2);
        return out;
    }
    std::string out(compact_peer_size, '\0');
    std::memcpy(out.data(), &e.address, 4);
    std::memcpy(out.data() + 4, &e.port, 2);
    return out;
}

std::string ping_query(std::string_view transaction, const node_id& own) {
    writer w;
    w.raw("d1:ad2:id").id(own);
    return query_end(w, "ping", transaction);
}

std::string find_node_query(std::string_view transaction, const node_id& own, const node_id& target,
                            int want) {
    writer w;
    w.raw("d1:ad2:id").id(own).raw("6:target").id(target);
    want_list(w, want);
    return query_end(w, "find_node", transaction);
}

std::string get_peers_query(std::string_view transaction, const node_id& own,
                            const node_id& info_hash, int want) {
    writer w;
    w.raw("d1:ad2:id").id(own).raw("9:info_hash").id(info_hash);
    want_list(w, want);
    return query_end(w, "get_peers", transaction);
}

std::string announce_peer_query(std::string_view transaction, const node_id& own,
                                const node_id& info_hash, std::uint16_t port,
                                std::string_view token) {
    writer w;
    w.raw("d1:ad2:id").id(own).raw("12:implied_porti0e9:info_hash").id(info_hash);
    w.raw("4:port").num(port).raw("5:token").str(token);
    return query_end(w, "announce_peer", transaction);
}

std::string id_response(std::string_view transaction, const node_id& own,
                        const endpoint& requester) {
    writer w;
    w.raw("d2:ip").str(compact_peer(requester)).raw("1:rd2:id").id(own);
    return response_end(w, transaction);
}

std::string nodes_response(std::string_view transaction, const node_id& own,
                           const endpoint& requester, const std::vector<node_info>& nodes,
                           const std::vector<node_info>& nodes6, int keys) {
    writer w;
    w.raw("d2:ip").str(compact_peer(requester)).raw("1:rd2:id").id(own);
    node_lists(w, keys, nodes, nodes6);
    return response_end(w, transaction);
}

std::string get_peers_response(std::string_view transaction, const node_id& own,
                               const endpoint& requester, std::string_view token,
                               const std::vector<node_info>& nodes,
                               const std::vector<endpoint>& values,
                               const std::vector<node_info>& nodes6, int keys) {
    writer w;
    w.raw("d2:ip").str(compact_peer(requester)).raw("1:rd2:id").id(own);
    if (values.empty()) node_lists(w, keys, nodes, nodes6);
    w.raw("5:token").str(token);
    if (!values.empty()) {
        w.raw("6:valuesl");
        for (const endpoint& v : values)
            w.str(compact_peer(v));
        w.raw("e");
    }
    return response_end(w, transaction);
}

std::string error_response(std::string_view transaction, int code, std::string_view text) {
    writer w;
    w.raw("d1:eli").raw(std::to_string(code)).raw("e").str(text).raw("e1:t").str(transaction);
    return w.raw("1:y1:ee").done();
}

std::string endpoint_text(const endpoint& e) {
    if (e.v6) return kelvara::endpoint_text(host_of(e), e.port);
    return address_text(e.address) + ":" + std::to_string(ntohs(e.port));
}

}  // namespace kelvara::dht
