#include "helper/LogBinding.h"

#include "helper/BlockTable.h"
#include "helper/Netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace varnhold::blocktable {

static_assert(LogCopyBytes == drop::LogRecordBytes);

nlmsghdr* LogBinding::configMessage(char* at, uint16_t attribute, const void* data, size_t length,
                                    bool acknowledged)
{
    nlmsghdr* header = mnl_nlmsg_put_header(at);
    header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
    header->nlmsg_flags = NLM_F_REQUEST | (acknowledged ? NLM_F_ACK : 0);
    header->nlmsg_seq = ++sequence_;
    auto* message = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    message->nfgen_family = AF_UNSPEC;
    message->version = NFNETLINK_V0;
    message->res_id = htons(group_);
    mnl_attr_put(header, attribute, length, data);
    return header;
}

int LogBinding::configure(uint16_t attribute, const void* data, size_t length)
{
    alignas(nlmsghdr) char request[512] = {};
    const nlmsghdr* header = configMessage(request, attribute, data, length, true);
    return exchange(socket_, request, header->nlmsg_len, 1);
}

int LogBinding::open()
{
    // The socket's opener holds the right, as the table's does.
    Raised raised(privilege_);
    if (!raised.ok())
        return EPERM;
    int error = 0;
    socket_ = openSocket(error);
    if (!socket_)
        return error;
    // A group that another socket reads is refused (EPERM; EBUSY for one of ours): the next
    // one is tried.
    const nfulnl_msg_config_cmd bind{NFULNL_CFG_CMD_BIND};
    error = EBUSY;
    for (int i = 0; i < LogGroupsTried && (error == EBUSY || error == EPERM); ++i) {
        group_ = uint16_t(FirstLogGroup + i);
        error = configure(NFULA_CFG_CMD, &bind, sizeof bind);
    }
    if (error == 0) {
        nfulnl_msg_config_mode mode{};
        mode.copy_range = htonl(LogCopyBytes);
        mode.copy_mode = NFULNL_COPY_PACKET;
        error = configure(NFULA_CFG_MODE, &mode, sizeof mode);
    }
    // Left at its default the kernel holds records back for a second.
    const uint32_t flush = htonl(LogFlushCentiseconds);
    const uint32_t threshold = htonl(LogQueueThreshold);
    if (error == 0)
        error = configure(NFULA_CFG_TIMEOUT, &flush, sizeof flush);
    if (error == 0)
        error = configure(NFULA_CFG_QTHRESH, &threshold, sizeof threshold);
    if (error != 0) {
        close();
        return error;
    }
    receiveWithoutWaiting(socket_);
    return 0;
}

int LogBinding::descriptor() const
{
    return socket_ ? mnl_socket_get_fd(socket_) : -1;
}

void LogBinding::unbind()
{
    if (!socket_)
        return;
    // No acknowledgement is asked for, so none is read in place of a record.
    alignas(nlmsghdr) char request[256] = {};
    const nfulnl_msg_config_cmd unbind{NFULNL_CFG_CMD_UNBIND};
    const nlmsghdr* header = configMessage(request, NFULA_CFG_CMD, &unbind, sizeof unbind, false);
    Raised raised(privilege_);
    if (raised.ok())
        mnl_socket_sendto(socket_, request, header->nlmsg_len);
}

bool LogBinding::read(std::vector<drop::LogRecord>& records)
{
    if (!socket_)
        return false;
    // Aligned for netlink headers.
    buffer_.resize(Buffer / sizeof(nlmsghdr));
    for (;;) {
        int error = 0;
        const ssize_t got = receive(socket_, buffer_.data(), Buffer, MSG_DONTWAIT, error);
        if (got > 0) {
            logRecordsOf(buffer_.data(), size_t(got), records);
            continue;
        }
        // EMSGSIZE: a datagram larger than any the log group sends; it is passed over.
        // ENOBUFS: the kernel had more records than the socket could hold; the next are whole.
        if (got < 0 && (error == EMSGSIZE || error == ENOBUFS))
            continue;
        return got < 0 && error == EAGAIN;
    }
}

void LogBinding::close()
{
    if (socket_)
        mnl_socket_close(socket_);
    socket_ = nullptr;
}

void logRecordsOf(const void* data, size_t length, std::vector<drop::LogRecord>& records)
{
    using Attributes = std::array<const nlattr*, NFULA_MAX + 1>;
    // The messages are read from an aligned copy, whatever the caller's bytes are.
    std::vector<nlmsghdr> aligned(length / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), data, length);
    int left = int(std::min<size_t>(length, INT32_MAX));
    const uint16_t packetType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
    for (const nlmsghdr* header = aligned.data(); wholeMessage(header, left);
         header = mnl_nlmsg_next(header, &left)) {
        if (header->nlmsg_type != packetType)
            continue;
        Attributes attributes{};
        const auto keep = [](const nlattr* attribute, void* into) {
            const uint16_t type = mnl_attr_get_type(attribute);
            if (type <= NFULA_MAX)
                (*static_cast<Attributes*>(into))[type] = attribute;
            return MNL_CB_OK;
        };
        if (mnl_nlmsg_get_payload_len(header) < sizeof(nfgenmsg) ||
            mnl_attr_parse(header, sizeof(nfgenmsg), keep, &attributes) != MNL_CB_OK)
            continue;
        const nlattr* hook = attributes[NFULA_PACKET_HDR];
        const nlattr* payload = attributes[NFULA_PAYLOAD];
        if (!hook || !payload || mnl_attr_get_payload_len(hook) < sizeof(nfulnl_msg_packet_hdr))
            continue;
        nfulnl_msg_packet_hdr packetHeader;
        std::memcpy(&packetHeader, mnl_attr_get_payload(hook), sizeof packetHeader);
        drop::LogRecord record;
        record.hook = packetHeader.hook;
        record.length =
            uint16_t(std::min<size_t>(mnl_attr_get_payload_len(payload), drop::LogRecordBytes));
        std::memcpy(record.packet, mnl_attr_get_payload(payload), record.length);
        records.push_back(record);
    }
}

} // namespace varnhold::blocktable
