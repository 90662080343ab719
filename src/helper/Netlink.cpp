#include "helper/Netlink.h"

#include "shared/SockDiag.h"

#include <cerrno>
#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace varnhold::blocktable {

namespace {

// How long the kernel may take to answer a request before the helper gives up on it.
constexpr int AnswerTimeoutSeconds = 2;
// Room for one datagram of acknowledgements.
constexpr size_t AnswerBuffer = 8192;

} // namespace

Raised::Raised(sockdiag::Privilege* privilege) : privilege_(privilege)
{
    ok_ = !privilege_ || privilege_->raise();
}

Raised::~Raised()
{
    if (privilege_ && ok_)
        privilege_->lower();
}

mnl_socket* openSocket(int& error)
{
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket) {
        error = errno;
        return nullptr;
    }
    const timeval limit{AnswerTimeoutSeconds, 0};
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0 ||
        setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        error = errno;
        mnl_socket_close(socket);
        return nullptr;
    }
    // An error answer need not carry the whole request back.
    int on = 1;
    mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &on, sizeof on);
    error = 0;
    return socket;
}

void receiveWithoutWaiting(mnl_socket* socket)
{
    const timeval none{0, 0};
    setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

bool wholeMessage(const nlmsghdr* header, int left)
{
    return left >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= uint32_t(left);
}

ssize_t receive(mnl_socket* socket, void* buffer, size_t size, int flags, int& error)
{
    for (;;) {
        size_t length = 0;
        switch (sockdiag::receiveFromKernel(mnl_socket_get_fd(socket), buffer, size, flags, length,
                                            error)) {
        case sockdiag::Received::Data:
            return ssize_t(length);
        case sockdiag::Received::NotFromKernel:
        case sockdiag::Received::Interrupted:
            continue;
        case sockdiag::Received::Failed:
            return -1;
        }
    }
}

int exchange(mnl_socket* socket, const void* request, size_t length, int messages,
             const std::function<void(const nlmsghdr*)>& other)
{
    if (mnl_socket_sendto(socket, request, length) < 0)
        return errno;
    const uint32_t port = mnl_socket_get_portid(socket);
    alignas(nlmsghdr) char buffer[AnswerBuffer];
    int answered = 0;
    int failure = 0;
    while (answered < messages) {
        int error = 0;
        const ssize_t got = receive(socket, buffer, sizeof buffer, 0, error);
        if (got < 0)
            return error == EAGAIN ? ETIMEDOUT : error;
        int left = int(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); wholeMessage(header, left);
             header = mnl_nlmsg_next(header, &left)) {
            if (header->nlmsg_pid != port)
                continue;
            if (header->nlmsg_type != NLMSG_ERROR) {
                if (other)
                    other(header);
                continue;
            }
            if (mnl_nlmsg_get_payload_len(header) < sizeof(nlmsgerr))
                return EPROTO;
            ++answered;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
            if (error->error != 0 && failure == 0)
                failure = sockdiag::errnoFromCode(error->error);
        }
    }
    return failure;
}

} // namespace varnhold::blocktable
