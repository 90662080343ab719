#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace varnhold {
class DropHelper;
}

// In a test object with members `ready_` (NetnsPair::setUpAndEnter succeeded) and `notReady_`
// (its reason): skips a test that needs the namespace pair when it could not be made.
#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        if (!ready_)                                                                               \
            QSKIP(qPrintable(notReady_));                                                          \
    } while (false)

namespace varnhold::test {

// Two network namespaces joined by a veth pair, standing for this machine ("local",
// 198.51.100.1) and a remote host ("remote", 203.0.113.7), and after addIpv6() also
// 2001:db8:1::1 and fe80::1 (local), 2001:db8:2::7 and fe80::7 (remote). Namespaces belong to
// threads: a socket lives in the namespace of the thread that made it.
class NetnsPair {
public:
    static constexpr const char* LocalAddress = "198.51.100.1";
    static constexpr const char* RemoteAddress = "203.0.113.7";
    static constexpr const char* LocalAddress6 = "2001:db8:1::1";
    static constexpr const char* RemoteAddress6 = "2001:db8:2::7";
    static constexpr const char* LocalLinkLocal = "fe80::1";
    static constexpr const char* RemoteLinkLocal = "fe80::7";
    static constexpr const char* RemotePrivate10 = "10.9.0.7";
    static constexpr const char* RemotePrivate192 = "192.168.9.7";

    NetnsPair();
    // Moves the thread back if it is still inside, and deletes both namespaces.
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Makes the namespaces, links and routes (and removes pairs left by tests that died); false
    // with a reason (not root, no `ip`, a failed step).
    bool setUp(QString* why);
    // Moves the calling thread into the local namespace.
    bool enterLocal();
    // Both: makes the pair and moves the calling thread in; false with a reason.
    bool setUpAndEnter(QString* why);
    // Moves the calling thread back to the namespace of the thread that made the pair.
    void leave();
    // Runs `work` on a thread of its own inside the remote namespace and waits for it.
    bool runInRemote(const std::function<void()>& work);
    // Connects 203.0.113.7:remotePort (SO_REUSEADDR, bound first) to 198.51.100.1:localPort;
    // returns the remote client's descriptor, or -1 with a reason.
    int openRemoteClient(uint16_t localPort = 139, uint16_t remotePort = 1025,
                         QString* why = nullptr);
    // Gives the remote host one more address (in 203.0.113.0/24); false with a reason.
    bool addRemoteAddress(const char* address, QString* why = nullptr);
    // Gives the remote host 10.9.0.7 and 192.168.9.7 (the auto-accept option's networks) on the
    // pair's own link, with routes from the local host; false with a reason.
    bool addPrivateAddresses(QString* why = nullptr);
    // Gives both hosts their IPv6 addresses, on the veth link, usable at once (no duplicate
    // address detection), and routes between them; false with a reason.
    bool addIpv6(QString* why = nullptr);
    // As openRemoteClient, from `remoteAddress` (203.0.113.7, one added, or an IPv6 address of
    // the remote host) to the local host's address of the same kind: 198.51.100.1,
    // 2001:db8:1::1, or fe80::1 on the link. remotePort 0 lets the kernel choose the port.
    int openRemoteClientFrom(const char* remoteAddress, uint16_t localPort, uint16_t remotePort,
                             QString* why = nullptr);

    QString localName() const { return localName_; }
    QString remoteName() const { return remoteName_; }

private:
    bool run(const QStringList& arguments, QString* why);
    void removeLeftovers();
    void tearDown();

    QString localName_;
    QString remoteName_;
    bool created_ = false;
    int originalFd_ = -1; // the namespace the constructing thread started in
    int localFd_ = -1;
    int remoteFd_ = -1;
    bool entered_ = false;
};

// How a client's connection ended, as the client sees it.
enum class ClientEnd { Reset, Closed, StillOpen };

// Waits up to `timeoutMs` for the peer to end the connection on `fd`: Reset for ECONNRESET,
// Closed for an orderly end of stream, StillOpen when neither came. Data that arrives is discarded.
ClientEnd waitForClientEnd(int fd, int timeoutMs = 2000);

// A connect() to `to` (IPv4 or IPv6) started on a non-blocking socket of the calling thread's
// namespace; -1 when it could not start.
int startConnect(const char* to, uint16_t port);

// How a connect() started on the non-blocking `fd` ended, waiting up to `timeoutMs` while the
// event loop runs (the firewall decides held connections there): 0 connected, an errno, or
// EINPROGRESS when it has not ended yet.
int connectEndWhileRunning(int fd, int timeoutMs);

// Whether a listener has a connection waiting to be accepted.
bool hasPendingConnection(int listener);

// Closes `fd` with an RST (SO_LINGER 0), so neither side is left in TIME_WAIT.
void closeWithReset(int fd);

// A TCP listener of the calling thread's namespace, with the connections it accepted; closes
// them all when destroyed.
class TestListener {
public:
    // 0.0.0.0, :: with IPV6_V6ONLY off, or :: with IPV6_V6ONLY on
    enum class Family { IPv4, DualStack, IPv6 };

    TestListener() = default;
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    // Listens on `port` of every address of the family; false with a reason.
    bool listen(uint16_t port, Family family = Family::IPv4, QString* why = nullptr);
    // Accepts one pending connection, waiting up to `timeoutMs`; its descriptor, or -1.
    int accept(int timeoutMs = 2000);
    // Closes the listener and every accepted connection with an RST.
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::vector<int> accepted_;
};

// One connection of the pair's remote host (its port 1025) to a listener on local port 139, in
// the calling thread's namespace (the local one); closed with an RST when destroyed.
struct OneConnection {
    TestListener listener;
    int client = -1;   // the remote host's end
    int accepted = -1; // the local end
    ~OneConnection();
    // False with a reason.
    bool open(NetnsPair& pair, QString* why);
};

// A UDP socket of the calling thread's namespace bound to `address`:`port` (0: one the kernel
// picks) and, when `peer` is given, connected to `peer`:`peerPort`; -1 when it could not be made.
// A link-local address is on the remote host's link.
int udpSocket(const char* address, uint16_t port, const char* peer = nullptr,
              uint16_t peerPort = 0);

// How one UDP request fared, as its client sees it: answered; refused (the send failed at once
// with EPERM, or an ICMP error came back as ECONNREFUSED); or neither within the time allowed.
enum class UdpEnd { Answered, Refused, Silent };

// Sends one datagram from `client` (connected) and waits up to `timeoutMs`, meanwhile echoing
// whatever `echo` (a bound socket, any namespace) receives back to its sender. Works in one
// thread whatever the sockets' namespaces. The echo's queue is emptied first. `ms`, when given,
// gets the time from the send to the answer or the refusal.
UdpEnd udpExchange(int client, int echo, int timeoutMs = 1500, double* ms = nullptr);

// Lets the calling thread's namespace send ICMP errors to a peer as fast as they come (the
// kernel allows a burst of 6, then one a second), so that every refused datagram is answered.
// False when it could not.
bool liftIcmpRateLimit();

// Starts `helper` as a helper without its right: from a thread of its own, in the calling
// thread's network namespace, whose bounding and inheritable sets lack CAP_NET_ADMIN, so the
// helper gets none even when root starts it. False with a reason when it could not.
bool startWithoutNetAdmin(DropHelper& helper, QString* why = nullptr);

} // namespace varnhold::test
