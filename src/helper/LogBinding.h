#pragma once

// The helper's binding to the block table's netfilter log group: the socket the kernel sends
// the records of refused packets to, and the split of its datagrams into drop::LogRecords. The
// netlink framing is the kernel's; the packets inside it are not read here (a remote host may
// have written them): each goes on to the program as it came. No Qt here; libmnl only.

#include "shared/DropProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/netlink.h>

struct mnl_socket;

namespace varnhold::sockdiag {
class Privilege;
}

namespace varnhold::blocktable {

class LogBinding {
public:
    // `sequence` is the table's, shared by every request of the helper.
    LogBinding(sockdiag::Privilege* privilege, uint32_t& sequence)
        : privilege_(privilege), sequence_(sequence)
    {
    }
    ~LogBinding() { close(); }
    LogBinding(const LogBinding&) = delete;
    LogBinding& operator=(const LogBinding&) = delete;

    // Opens the socket and binds the first group from FirstLogGroup on that no other socket
    // reads, copying LogCopyBytes of each packet and sending soon: 0, or the errno.
    int open();
    bool isOpen() const { return socket_ != nullptr; }
    uint16_t group() const { return group_; }
    // The socket, -1 while there is none.
    int descriptor() const;
    // Unbinds the group, which makes the kernel send what it batched before this returns.
    void unbind();
    // Takes what the group has for us, without waiting, one record per refused packet. False
    // when the socket failed for good.
    bool read(std::vector<drop::LogRecord>& records);
    void close();

private:
    static constexpr size_t Buffer = 65536;

    // The group's one config message, with `attribute`; acknowledged or not.
    nlmsghdr* configMessage(char* at, uint16_t attribute, const void* data, size_t length,
                            bool acknowledged);
    int configure(uint16_t attribute, const void* data, size_t length);

    sockdiag::Privilege* privilege_;
    uint32_t& sequence_;
    mnl_socket* socket_ = nullptr;
    uint16_t group_ = 0;
    std::vector<nlmsghdr> buffer_;
};

// The log records of one datagram of the group, in order: each NFULNL_MSG_PACKET message with a
// packet header and a payload gives one record of its hook and at most LogRecordBytes of its
// payload; anything else is passed over.
void logRecordsOf(const void* data, size_t length, std::vector<drop::LogRecord>& records);

} // namespace varnhold::blocktable
