// Records what the drop helper's log group really sends, as seeds for fuzz_refusallog: one
// datagram per file, for a refused connection out and in, over IPv4 and IPv6.
//
// Run as root in a network namespace of its own, with loopback up:
//     unshare -n sh -c 'ip link set lo up && build/record-refusal-seeds fuzz/corpus/refusallog'
#include "helper/BlockTable.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;

namespace {

// A connection attempt that the table refuses; a listener for the incoming case.
void attempt(int family, const char* from, const char* to, uint16_t port)
{
    sockaddr_storage source{};
    sockaddr_storage target{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* f = reinterpret_cast<sockaddr_in*>(&source);
        auto* t = reinterpret_cast<sockaddr_in*>(&target);
        f->sin_family = t->sin_family = AF_INET;
        inet_pton(AF_INET, from, &f->sin_addr);
        inet_pton(AF_INET, to, &t->sin_addr);
        t->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        auto* f = reinterpret_cast<sockaddr_in6*>(&source);
        auto* t = reinterpret_cast<sockaddr_in6*>(&target);
        f->sin6_family = t->sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &f->sin6_addr);
        inet_pton(AF_INET6, to, &t->sin6_addr);
        t->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0)
        std::perror("bind");
    ::connect(fd, reinterpret_cast<sockaddr*>(&target), length);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: record-refusal-seeds FOLDER\n");
        return 2;
    }
    blocktable::Table table;
    if (const int error = table.create(); error != 0) {
        std::fprintf(stderr, "cannot make the table: %s\n", std::strerror(error));
        return 1;
    }
    const uint16_t remotePort = htons(9);
    const uint16_t localPort = htons(5009);
    table.update(drop::SetOperation::Add, drop::BlockSet::RemotePort,
                 reinterpret_cast<const uint8_t*>(&remotePort), 1);
    table.update(drop::SetOperation::Add, drop::BlockSet::LocalPort,
                 reinterpret_cast<const uint8_t*>(&localPort), 1);
    attempt(AF_INET, "127.0.0.1", "127.0.0.1", 9);
    attempt(AF_INET6, "::1", "::1", 9);
    attempt(AF_INET, "127.0.0.2", "127.0.0.1", 5009);
    attempt(AF_INET6, "::1", "::1", 5009);

    int written = 0;
    std::vector<unsigned char> datagram(65536);
    pollfd entry{table.logDescriptor(), POLLIN, 0};
    while (::poll(&entry, 1, 1000) > 0) {
        const ssize_t got = ::recv(entry.fd, datagram.data(), datagram.size(), 0);
        if (got <= 0)
            break;
        const std::string name = std::string(argv[1]) + "/refused-" + std::to_string(++written);
        FILE* file = std::fopen(name.c_str(), "wb");
        if (!file || std::fwrite(datagram.data(), 1, size_t(got), file) != size_t(got))
            return 1;
        std::fclose(file);
    }
    std::printf("%d datagrams recorded\n", written);
    return written > 0 ? 0 : 1;
}
