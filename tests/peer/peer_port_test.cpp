// The peer port kept between runs, the acceptor's first choice, and which gateway URLs the
// port mapping may fetch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "peer/peer_acceptor.h"
#include "peer/peer_port.h"
#include "peer/port_mapping.h"

namespace kelvara {
namespace {

TEST(PeerPort, ParsesOnlyPlainPorts) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"6881", 6881}, {"6881\n", 6881}, {"1", 1},      {"65535", 65535},
        {"0", {}},      {"65536", {}},    {"99999", {}}, {"", {}},
        {"\n", {}},     {"+80", {}},      {"80 ", {}},   {"6881\n\n", {}},
        {"0x50", {}},   {"123456", {}},   {"-1", {}},    {"4e3", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_peer_port(c.text), c.port) << '"' << c.text << '"';
}

class PeerPortState : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("kelvara-peer-port-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        unsetenv("KELVARA_PEER_PORT");
    }
    void TearDown() override {
        unsetenv("XDG_STATE_HOME");
        unsetenv("KELVARA_PEER_PORT");
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
};

TEST_F(PeerPortState, KeptPortComesBackAndTheEnvironmentWins) {
    EXPECT_EQ(peer_port_path(), (folder / "kelvara/peer_port").string());
    peer_port_choice first = choose_peer_port();  // the first run: nothing kept yet
    EXPECT_EQ(first.first, 0);
    EXPECT_TRUE(first.keep);
    ASSERT_TRUE(keep_peer_port(23456));
    EXPECT_EQ(choose_peer_port().first, 23456);
    EXPECT_FALSE(choose_peer_port().given);

    setenv("KELVARA_PEER_PORT", "40000", 1);
    EXPECT_EQ(choose_peer_port().first, 40000);
    EXPECT_TRUE(choose_peer_port().given);
    setenv("KELVARA_PEER_PORT", "random", 1);
    EXPECT_EQ(choose_peer_port().first, 0);
    EXPECT_FALSE(choose_peer_port().keep);
    setenv("KELVARA_PEER_PORT", "junk", 1);  // named and ignored: the kept one counts
    EXPECT_EQ(choose_peer_port().first, 23456);
}

TEST_F(PeerPortState, DamagedFileIsNoPort) {
    std::filesystem::create_directories(folder / "kelvara");
    for (const char* bytes : {"", "abc\n", "70000\n", "12345678901234567890\n"}) {
        std::ofstream(folder / "kelvara/peer_port") << bytes;
        EXPECT_EQ(choose_peer_port().first, 0) << bytes;
    }
}

// A port held by another socket is drawn again; a free one is taken as asked.
TEST(PeerPortAcceptor, FirstChoiceOrADraw) {
    int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    int off = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof any;
    getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length);
    const std::uint16_t taken = ntohs(any.sin6_port);
    {
        peer_acceptor a(true, taken);
        EXPECT_NE(a.local_port(), taken);
        EXPECT_NE(a.local_port(), 0);
    }
    ::close(holder);
    peer_acceptor b(true, taken);
    EXPECT_EQ(b.local_port(), taken);
}

TEST(PortMapping, GatewayUrlsThatMayBeFetched) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"http://10.77.1.1:35217/rootDesc.xml", true},
        {"http://192.168.0.1/ctl/IPConn", true},
        {"http://192.168.0.1:80", true},
        {"http://127.0.0.1:5000/rootDesc.xml", false},  // this machine
        {"http://127.1.2.3/", false},
        {"http://0.0.0.0:80/", false},
        {"http://10.0.0.1:5700/", false},  // the HTTP server's port
        {"http://10.0.0.1:6881/", false},  // the peer port
        {"http://239.255.255.250:1900/", false},
        {"http://255.255.255.255/", false},
        {"https://10.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"http://localhost:80/", false},
        {"http://router.lan/", false},
        {"http://[::1]:80/", false},
        {"http://10.0.0.1:/", false},
        {"http://10.0.0.1:0/", false},
        {"http://10.0.0.1:65536/", false},
        {"http://10.0.0.1:8o/", false},
        {"http:///x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gateway_url_allowed(c.url, 6881), c.allowed) << c.url;
}

}  // namespace
}  // namespace kelvara
