// hold-connection ADDRESS PORT: a small client for the end-to-end tests. It connects to the
// address (IPv4 or IPv6) and port, says "connected LOCALPORT" on standard output, and holds the
// connection until standard input ends or gives a line (it then closes and exits 0) or the
// connection ends ("ended REASON", exit 3). A connection that cannot be made: "failed REASON",
// exit 2. Each line is written at once, for the test that reads it.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void say(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != ssize_t(text.size()))
        std::exit(4);
}

int failed(const char* what)
{
    say(std::string("failed ") + what + ": " + std::strerror(errno));
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold-connection ADDRESS PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[2]);
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, argv[1], &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, argv[1], &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        length = sizeof *v6;
    } else {
        std::fprintf(stderr, "hold-connection: not an address: %s\n", argv[1]);
        return 2;
    }

    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return failed("connect");
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return failed("getsockname");
    const uint16_t localPort = local.ss_family == AF_INET
                                   ? reinterpret_cast<const sockaddr_in*>(&local)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
    say("connected " + std::to_string(ntohs(localPort)));

    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return failed("poll");
        }
        if (watched[0].revents) {
            ::close(fd);
            return 0;
        }
        if (watched[1].revents) {
            char buffer[512];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0)
                continue;
            say(got == 0 ? std::string("ended closed")
                         : std::string("ended ") + std::strerror(errno));
            return 3;
        }
    }
}
