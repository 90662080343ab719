#pragma once

// The netlink sock_diag requests of both the TCP table and the drop helper: the one place that
// builds a request, reads the kernel's answer about one socket, and destroys a connection. No
// Qt here, so the helper (no Qt, see varnhold-drop.cpp) builds it too.

#include "shared/UniqueFd.h"
#include "shared/DropProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>

namespace varnhold::sockdiag {

// One message of a datagram, its header copied out so the bytes need no alignment.
struct Message {
    nlmsghdr header;
    const unsigned char* payload;
    size_t payloadLength;
};

enum class Step { Message, End, Malformed };

// Takes the next message from `bytes` at `offset`, checking its length against what is left.
Step nextMessage(const unsigned char* bytes, size_t length, size_t& offset, Message& message);

// Copies the start of a message's payload into `out`; false when the payload is too short.
template <typename T> bool readPayload(const Message& message, T& out)
{
    if (message.payloadLength < sizeof out)
        return false;
    std::memcpy(&out, message.payload, sizeof out);
    return true;
}

// Calls `visit(message)` for each message of a datagram until it returns true. Malformed for an
// empty datagram or a message that lies about its length; End when `visit` never stopped it.
template <typename Visit> Step walkMessages(const void* data, size_t length, Visit&& visit)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || length == 0)
        return Step::Malformed;
    size_t offset = 0;
    Message message;
    for (;;) {
        const Step step = nextMessage(bytes, length, offset, message);
        if (step != Step::Message || visit(static_cast<const Message&>(message)))
            return step;
    }
}

// The errno of a netlink error code (the kernel sends it negated).
int errnoFromCode(int code);

// The errno an NLMSG_ERROR message carries where an answer was asked for (EPROTO for a bare
// acknowledgement, which answers nothing); -1 when the message is cut short.
int errnoOfFailure(const Message& message);

enum class AckStatus {
    Ack,       // the kernel's answer to our request; `error` is its errno, 0 for success
    NotOurs,   // no answer to our request in this datagram
    Malformed, // a message is cut short or lies about its length
};

struct AckResult {
    AckStatus status = AckStatus::NotOurs;
    int error = 0;
};

// Finds the kernel's acknowledgement of request `sequence` from port `portId` in one datagram.
AckResult parseAck(const void* data, size_t length, uint32_t sequence, uint32_t portId);

enum class LookupStatus {
    Found,       // `socket` and `state` describe the socket the kernel found
    KernelError, // the kernel answered with an error; `error` holds its errno
    NotOurs,     // no answer to our request in this datagram
    Malformed,   // a message is cut short or lies about its length
};

struct FoundSocket {
    LookupStatus status = LookupStatus::NotOurs;
    int error = 0;
    uint8_t state = 0;       // the kernel's TCP state
    drop::Connection socket; // its family, addresses, ports and cookie
};

// Reads the kernel's answer to a SOCK_DIAG_BY_FAMILY request about one socket.
FoundSocket parseSocketReply(const void* data, size_t length, uint32_t sequence, uint32_t portId);

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The older TCPDIAG_GETSOCK request, answered from one walk of the table with both families.
struct SingleWalkRequest {
    nlmsghdr header;
    inet_diag_req body;
};

// A dump of every TCP socket of `family`, all states.
DiagRequest dumpRequest(uint8_t family, uint32_t sequence);
SingleWalkRequest singleWalkRequest(uint32_t sequence);
// A request about the one TCP socket `connection` names, in its family; its cookie 0 for any.
DiagRequest socketRequest(uint16_t type, uint16_t flags, uint32_t sequence,
                          const drop::Connection& connection);

enum class Received {
    Data,
    NotFromKernel, // a datagram from another sender: ignore it
    Interrupted,   // a signal came first: try again
    Failed,        // `error`: EAGAIN for a timeout, EMSGSIZE for a datagram too big
};

// The one way a netlink socket of this code takes a datagram: only the kernel's (sender port 0)
// is Data, and one cut short by `size` is no datagram. `flags` as recv()'s (MSG_DONTWAIT).
Received receiveFromKernel(int fd, void* buffer, size_t size, int flags, size_t& length,
                           int& error);

// A sock_diag socket, bound to a port id of the kernel's choice, with a one-second receive
// timeout. Closed when destroyed.
class DiagSocket {
public:
    DiagSocket() = default;
    ~DiagSocket() { close(); }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // 0, or the errno of the step that failed.
    int open(size_t receiveBuffer);
    void close();
    bool isOpen() const { return fd_.valid(); }
    uint32_t portId() const { return portId_; }
    uint32_t nextSequence() { return ++sequence_; }

    // 0, or the errno (EMSGSIZE when the kernel took only part of the request).
    int send(const void* request, size_t length);

    using Received = sockdiag::Received;
    Received receive(void* buffer, size_t size, size_t& length, int& error)
    {
        return receiveFromKernel(fd_.get(), buffer, size, 0, length, error);
    }

private:
    UniqueFd fd_;
    uint32_t portId_ = 0;
    uint32_t sequence_ = 0;
};

// Makes the destroy request's capability effective around the request alone.
class Privilege {
public:
    virtual ~Privilege() = default;
    virtual bool raise() = 0;
    virtual void lower() = 0;
};

// Destroys the one TCP connection `connection` names: asks the kernel which socket it finds
// (by cookie when it is given), refuses a listener and any socket whose family, addresses and
// ports are not exactly these, and destroys that socket by its own cookie. `error` gets the
// errno behind Failed. `socket` is opened when it is not.
drop::Outcome destroyConnection(DiagSocket& socket, const drop::Connection& connection, int& error,
                                Privilege* privilege = nullptr);

} // namespace varnhold::sockdiag
