#include "helper/HoldQueue.h"

#include "helper/HoldRules.h"
#include "helper/Netlink.h"
#include "shared/SockDiag.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace varnhold::hold {

using blocktable::Raised;
using blocktable::wholeMessage;

namespace {

// The kernel queues up to this many times the helper's bound, so that a burst past the bound
// reaches the helper, which drops and counts it; beyond that the kernel drops uncounted.
constexpr uint32_t KernelRoom = 2;
// Room in the socket for a packet message per packet the kernel may queue.
constexpr int BufferPerPacket = 1024;

nlmsghdr* putHeader(char* buffer, uint16_t type, uint16_t flags, uint32_t sequence, uint16_t queue)
{
    nlmsghdr* header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = sequence;
    auto* message = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    message->nfgen_family = AF_UNSPEC;
    message->version = NFNETLINK_V0;
    message->res_id = htons(queue);
    return header;
}

uint32_t bigEndian32(const nlattr* attribute)
{
    uint32_t value;
    std::memcpy(&value, mnl_attr_get_payload(attribute), sizeof value);
    return ntohl(value);
}

} // namespace

void parseQueueDatagram(const void* data, size_t length, std::vector<HeldPacket>& packets)
{
    // The messages are read from an aligned copy, whatever the caller's bytes are.
    std::vector<nlmsghdr> aligned(length / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), data, length);
    int left = int(std::min<size_t>(length, INT32_MAX));
    const uint16_t packetType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
    using Attributes = std::array<const nlattr*, NFQA_MAX + 1>;
    for (const nlmsghdr* header = aligned.data(); wholeMessage(header, left);
         header = mnl_nlmsg_next(header, &left)) {
        if (header->nlmsg_type != packetType ||
            mnl_nlmsg_get_payload_len(header) < sizeof(nfgenmsg))
            continue;
        Attributes attributes{};
        const auto keep = [](const nlattr* attribute, void* into) {
            const uint16_t type = mnl_attr_get_type(attribute);
            if (type <= NFQA_MAX)
                (*static_cast<Attributes*>(into))[type] = attribute;
            return MNL_CB_OK;
        };
        if (mnl_attr_parse(header, sizeof(nfgenmsg), keep, &attributes) != MNL_CB_OK)
            continue;
        const nlattr* packetHeader = attributes[NFQA_PACKET_HDR];
        if (!packetHeader || mnl_attr_get_payload_len(packetHeader) < sizeof(nfqnl_msg_packet_hdr))
            continue;
        nfqnl_msg_packet_hdr kernel;
        std::memcpy(&kernel, mnl_attr_get_payload(packetHeader), sizeof kernel);
        HeldPacket packet;
        packet.id = ntohl(kernel.packet_id);
        packet.hwProtocol = kernel.hw_protocol;
        packet.hook = kernel.hook;
        packet.family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header))->nfgen_family;
        const auto number = [&](int type, uint8_t flag, uint32_t& into) {
            const nlattr* attribute = attributes[type];
            if (attribute && mnl_attr_get_payload_len(attribute) >= sizeof(uint32_t)) {
                into = bigEndian32(attribute);
                packet.present |= flag;
            }
        };
        number(NFQA_MARK, HeldPacket::Mark, packet.mark);
        number(NFQA_UID, HeldPacket::Uid, packet.uid);
        number(NFQA_GID, HeldPacket::Gid, packet.gid);
        number(NFQA_IFINDEX_INDEV, HeldPacket::InInterface, packet.inInterface);
        number(NFQA_IFINDEX_OUTDEV, HeldPacket::OutInterface, packet.outInterface);
        if (const nlattr* payload = attributes[NFQA_PAYLOAD]) {
            const size_t size = mnl_attr_get_payload_len(payload);
            packet.copied = uint16_t(std::min<size_t>(size, CopyBytes));
            std::memcpy(packet.bytes, mnl_attr_get_payload(payload), packet.copied);
            packet.length = uint32_t(size);
        }
        // The packet's own length when the kernel copied less of it.
        uint32_t whole = 0;
        if (attributes[NFQA_CAP_LEN] &&
            mnl_attr_get_payload_len(attributes[NFQA_CAP_LEN]) >= sizeof whole)
            packet.length = bigEndian32(attributes[NFQA_CAP_LEN]);
        packets.push_back(packet);
    }
}

HoldQueue::~HoldQueue()
{
    close();
}

void HoldQueue::close()
{
    if (socket_)
        mnl_socket_close(socket_);
    socket_ = nullptr;
    held_.clear();
}

int HoldQueue::descriptor() const
{
    return socket_ ? mnl_socket_get_fd(socket_) : -1;
}

int HoldQueue::configure(uint16_t attribute, const void* data, size_t length, uint16_t second,
                         const void* secondData, size_t secondLength)
{
    alignas(nlmsghdr) char request[256] = {};
    nlmsghdr* header =
        putHeader(request, NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, ++sequence_, number_);
    mnl_attr_put(header, attribute, length, data);
    if (secondData)
        mnl_attr_put(header, second, secondLength, secondData);
    {
        Raised raised(privilege_);
        if (!raised.ok())
            return EPERM;
        if (mnl_socket_sendto(socket_, request, header->nlmsg_len) < 0)
            return errno;
    }
    // Nothing is queued to us before the table's hold rules are loaded: the acknowledgement is
    // the one answer looked for.
    const uint32_t port = mnl_socket_get_portid(socket_);
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        int failure = 0;
        const ssize_t got = blocktable::receive(socket_, answer, sizeof answer, 0, failure);
        if (got < 0)
            return failure == EAGAIN ? ETIMEDOUT : failure;
        int left = int(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); wholeMessage(message, left);
             message = mnl_nlmsg_next(message, &left)) {
            if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_pid != port ||
                message->nlmsg_seq != sequence_)
                continue;
            if (mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr))
                return EPROTO;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
            return error->error == 0 ? 0 : sockdiag::errnoFromCode(error->error);
        }
    }
}

int HoldQueue::open(uint32_t capacity)
{
    if (socket_)
        return 0;
    if (capacity == 0)
        return EINVAL;
    capacity_ = capacity;
    {
        // The socket's opener must hold the right, not only its later users.
        Raised raised(privilege_);
        if (!raised.ok())
            return EPERM;
        int error = 0;
        socket_ = blocktable::openSocket(error);
        if (!socket_)
            return error;
        const int fd = mnl_socket_get_fd(socket_);
        // Room for every packet the kernel may queue to us, so that a burst is seen, not lost.
        const int room = int(
            std::min<uint64_t>(uint64_t(capacity) * KernelRoom * BufferPerPacket, INT32_MAX / 2));
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    // A queue that another socket reads is refused (EPERM, or EBUSY): the next one is tried.
    const nfqnl_msg_config_cmd bind{NFQNL_CFG_CMD_BIND, 0, 0};
    int error = EBUSY;
    for (int i = 0; i < QueuesTried && (error == EBUSY || error == EPERM); ++i) {
        number_ = uint16_t(FirstQueue + i);
        error = configure(NFQA_CFG_CMD, &bind, sizeof bind);
    }
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(CopyBytes);
    params.copy_mode = NFQNL_COPY_PACKET;
    if (error == 0)
        error = configure(NFQA_CFG_PARAMS, &params, sizeof params);
    const uint32_t kernelLength =
        htonl(uint32_t(std::min<uint64_t>(uint64_t(capacity) * KernelRoom, UINT32_MAX)));
    if (error == 0)
        error = configure(NFQA_CFG_QUEUE_MAXLEN, &kernelLength, sizeof kernelLength);
    // The sending socket's owner, for outgoing packets; never NFQA_CFG_F_FAIL_OPEN, which lets
    // packets past the bound through unasked. The mask says which flags this sets: all of
    // them, so that fail-open is off whatever the queue had.
    const uint32_t mask = htonl(NFQA_CFG_F_MAX - 1);
    const uint32_t flags = htonl(NFQA_CFG_F_UID_GID);
    if (error == 0)
        error = configure(NFQA_CFG_MASK, &mask, sizeof mask, NFQA_CFG_FLAGS, &flags, sizeof flags);
    if (error != 0) {
        close();
        return error;
    }
    blocktable::receiveWithoutWaiting(socket_);
    return 0;
}

bool HoldQueue::setTimeLimit(uint32_t seconds, Answer fallback)
{
    if (seconds < 1 || seconds > MostSeconds ||
        (fallback != Answer::Accept && fallback != Answer::Refuse))
        return false;
    seconds_ = seconds;
    fallback_ = fallback;
    return true;
}

int HoldQueue::sendVerdict(uint32_t id, Answer answer)
{
    if (!socket_)
        return EBADF;
    alignas(nlmsghdr) char request[128] = {};
    // No acknowledgement is asked for: an answer the kernel refuses comes back as an error
    // message, which read() passes over.
    nlmsghdr* header = putHeader(request, NFQNL_MSG_VERDICT, NLM_F_REQUEST, ++sequence_, number_);
    const nfqnl_msg_verdict_hdr verdict{htonl(answer == Answer::Drop ? NF_DROP : NF_ACCEPT),
                                        htonl(id)};
    mnl_attr_put(header, NFQA_VERDICT_HDR, sizeof verdict, &verdict);
    if (answer == Answer::Refuse)
        mnl_attr_put_u32(header, NFQA_MARK, htonl(RefuseMark));
    Raised raised(privilege_);
    if (!raised.ok())
        return EPERM;
    return mnl_socket_sendto(socket_, request, header->nlmsg_len) < 0 ? errno : 0;
}

bool HoldQueue::read(std::vector<HeldPacket>& arrived, Clock::time_point now)
{
    if (!socket_)
        return false;
    // Aligned for netlink headers.
    buffer_.resize(ReadBuffer / sizeof(nlmsghdr));
    std::vector<HeldPacket> packets;
    for (;;) {
        int error = 0;
        const ssize_t got =
            blocktable::receive(socket_, buffer_.data(), ReadBuffer, MSG_DONTWAIT, error);
        if (got > 0) {
            packets.clear();
            parseQueueDatagram(buffer_.data(), size_t(got), packets);
            for (const HeldPacket& packet : packets) {
                const bool local =
                    packet.hook == NF_INET_LOCAL_IN || packet.hook == NF_INET_LOCAL_OUT;
                if (held_.count(packet.id) != 0)
                    continue;
                if (!local || held_.size() >= capacity_) {
                    if (local)
                        ++overflowed_;
                    sendVerdict(packet.id, Answer::Drop);
                    continue;
                }
                held_.emplace(packet.id, now);
                arrived.push_back(packet);
            }
            continue;
        }
        // A datagram too big for the buffer is gone unread: its packets wait for their retries.
        if (got < 0 && error == EMSGSIZE)
            continue;
        // The kernel had more for us than the socket could hold, and dropped those packets.
        if (got < 0 && error == ENOBUFS) {
            ++lostBatches_;
            continue;
        }
        return got < 0 && error == EAGAIN;
    }
}

int HoldQueue::answer(uint32_t id, Answer answer)
{
    if (answer != Answer::Accept && answer != Answer::Refuse && answer != Answer::Drop)
        return EINVAL;
    const auto found = held_.find(id);
    if (found == held_.end())
        return ENOENT;
    const int error = sendVerdict(id, answer);
    if (error == 0)
        held_.erase(found);
    return error;
}

int HoldQueue::expire(Clock::time_point now, std::vector<uint32_t>* expired)
{
    const auto limit = std::chrono::seconds(seconds_);
    int failure = 0;
    for (auto it = held_.begin(); it != held_.end();) {
        if (now - it->second < limit) {
            ++it;
            continue;
        }
        const int error = sendVerdict(it->first, fallback_);
        if (error != 0) {
            if (failure == 0)
                failure = error;
            ++it;
            continue;
        }
        if (expired)
            expired->push_back(it->first);
        it = held_.erase(it);
    }
    return failure;
}

int HoldQueue::answerAll(Answer answer)
{
    int failure = 0;
    for (auto it = held_.begin(); it != held_.end();) {
        const int error = sendVerdict(it->first, answer);
        if (error == 0) {
            it = held_.erase(it);
            continue;
        }
        if (failure == 0)
            failure = error;
        ++it;
    }
    return failure;
}

std::optional<Clock::time_point> HoldQueue::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [id, came] : held_)
        if (!next || came < *next)
            next = came;
    if (next)
        *next += std::chrono::seconds(seconds_);
    return next;
}

} // namespace varnhold::hold
