#pragma once

// The helper's netfilter netlink transport: a socket that takes answers from the kernel alone,
// the check of a message's length, and one request (or batch) with its acknowledgements. No Qt
// here; libmnl only.

#include <cstddef>
#include <cstdint>
#include <functional>

#include <linux/netlink.h>

struct mnl_socket;

namespace varnhold::sockdiag {
class Privilege;
}

namespace varnhold::blocktable {

// Raises the helper's right for as long as it lives (nothing to raise without a privilege).
class Raised {
public:
    explicit Raised(sockdiag::Privilege* privilege);
    ~Raised();
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    bool ok() const { return ok_; }

private:
    sockdiag::Privilege* privilege_;
    bool ok_ = false;
};

// A NETLINK_NETFILTER socket whose receives give up after the kernel's answer time; nullptr
// with `error` set when it cannot be had.
mnl_socket* openSocket(int& error);

// From now on the socket's receives wait for nothing: a bound group or queue is read as its
// descriptor says it has something.
void receiveWithoutWaiting(mnl_socket* socket);

// A whole netlink message at `header`, with `left` bytes from it on: its length is checked as
// the unsigned number it is (libmnl's check takes a length past 2 GiB for a negative one).
bool wholeMessage(const nlmsghdr* header, int left);

// One datagram from the kernel, as sockdiag::receiveFromKernel takes it: others' datagrams are
// passed over and a signal does not end the wait. The bytes, or -1 with `error` (EAGAIN when
// nothing came in time or, with MSG_DONTWAIT, nothing is waiting; EMSGSIZE for one too big).
ssize_t receive(mnl_socket* socket, void* buffer, size_t size, int flags, int& error);

// Sends one request or batch and reads the kernel's answers to its `messages` acknowledged
// messages (any other answer of ours goes to `other`): 0, or the errno of the first that failed.
int exchange(mnl_socket* socket, const void* request, size_t length, int messages,
             const std::function<void(const nlmsghdr*)>& other = {});

} // namespace varnhold::blocktable
