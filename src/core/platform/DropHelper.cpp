#include "core/platform/DropHelper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace varnhold {

namespace {

// Longer than the helper's own limits for the kernel's two answers, so a helper that is
// slow but sound is never taken for a hung one.
constexpr int AnswerTimeoutMs = 5000;

// Puts an IPv4 address (network byte order) where `family` carries it.
void putAddress(std::array<uint8_t, 16>& out, uint32_t address, bool mapped)
{
    if (!mapped) {
        std::memcpy(out.data(), &address, sizeof address);
        return;
    }
    // A dual-stack socket's unspecified address is ::, not ::ffff:0.0.0.0.
    if (address == 0)
        return;
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &address, sizeof address);
}

DropResult dropResultOf(drop::Outcome outcome)
{
    switch (outcome) {
    case drop::Outcome::Dropped:
        return DropResult::Dropped;
    case drop::Outcome::NotFound:
        return DropResult::AlreadyGone;
    case drop::Outcome::NotPermitted:
        return DropResult::NotPermitted;
    case drop::Outcome::NotSupported:
        return DropResult::NotSupported;
    case drop::Outcome::Failed:
    case drop::Outcome::Refused:
    case drop::Outcome::Malformed:
    case drop::Outcome::Applied:
    case drop::Outcome::Full:
        break;
    }
    return DropResult::Failed;
}

// Moves a descriptor above the standard three, so the helper's dup2 onto 0 and 1 always
// makes new descriptors (which do not inherit close-on-exec).
int aboveStandard(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// Writes to a pipe whose reader may have died without letting SIGPIPE end the program: the
// signal is held back in this thread while it writes, and one the write raised is taken. The
// bytes written (the pipe is non-blocking: perhaps fewer than asked), or -1 with errno.
ssize_t writeWithoutSigpipe(int fd, const void* data, size_t length)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    sigset_t pending;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE);
    ssize_t written = -1;
    do
        written = ::write(fd, data, length);
    while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && errno == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}

} // namespace

drop::Connection connectionOf(const TcpRow& row)
{
    // A row is addressed in its socket's own family: an IPv6 row by its IPv6 addresses, an
    // IPv6 socket carrying IPv4 by IPv4-mapped ones.
    drop::Connection connection;
    if (row.family == IpFamily::IPv6) {
        connection.family = AF_INET6;
        connection.local = row.localAddr6;
        connection.remote = row.remoteAddr6;
    } else {
        connection.family = row.mapped ? AF_INET6 : AF_INET;
        putAddress(connection.local, row.localAddr, row.mapped);
        putAddress(connection.remote, row.remoteAddr, row.mapped);
    }
    connection.interfaceIndex = row.interfaceIndex;
    connection.localPort = row.localPort;
    connection.remotePort = row.remotePort;
    connection.cookie = row.cookie;
    return connection;
}

DropHelper::DropHelper(std::string path) : path_(std::move(path)) {}

DropHelper::~DropHelper()
{
    stop();
}

std::string DropHelper::pathIn(const std::string& folder)
{
    return folder + "/varnhold-drop";
}

bool DropHelper::start()
{
    if (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0)
            return true;
        // It ended (or was reaped by someone else): start a new one.
        pid_ = -1;
        stop();
    }
    if (path_.empty() || path_.front() != '/') {
        lastError_ = ENOENT;
        return false;
    }
    // Two pipes: on this machine a pipe answers in half the time a socket pair does.
    int requests[2] = {-1, -1};
    int answers[2] = {-1, -1};
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        lastError_ = errno;
        closeAll({requests[0], requests[1], answers[0], answers[1]});
        return false;
    }
    for (int* fd : {&requests[0], &requests[1], &answers[0], &answers[1]})
        *fd = aboveStandard(*fd);
    if (requests[0] < 0 || requests[1] < 0 || answers[0] < 0 || answers[1] < 0) {
        lastError_ = EMFILE;
        closeAll({requests[0], requests[1], answers[0], answers[1]});
        return false;
    }

    // The helper's standard input and output are its ends of the pipes; standard error stays
    // the program's; every other descriptor is closed in the child before the helper runs.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "varnhold-drop";
    char* arguments[] = {name, nullptr};
    char* environment[] = {nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path_.c_str(), &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeAll({requests[0], answers[1]});
    if (spawned != 0) {
        closeAll({requests[1], answers[0]});
        lastError_ = spawned;
        return false;
    }
    pid_ = pid;
    requests_ = requests[1];
    answers_ = answers[0];
    // The program's ends never block: a long message is written while answers are read, so
    // neither side can wait on the other.
    for (int fd : {requests_, answers_})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    inbox_.clear();
    ++starts_;
    lastError_ = 0;
    return true;
}

void DropHelper::stop()
{
    closeAll({requests_, answers_});
    requests_ = answers_ = -1;
    inbox_.clear();
    if (pid_ <= 0)
        return;
    // The helper ends at the end of its input; one that does not is ended.
    for (int waited = 0; waited < 50; ++waited) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool DropHelper::fillInbox()
{
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(answers_, buffer, sizeof buffer);
        if (n > 0) {
            inbox_.insert(inbox_.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

bool DropHelper::takeMessages(uint32_t id, drop::Answer* answer)
{
    size_t at = 0;
    bool answered = false;
    while (!answered && inbox_.size() - at >= sizeof(uint32_t)) {
        uint32_t magic;
        std::memcpy(&magic, inbox_.data() + at, sizeof magic);
        if (magic == drop::AnswerMagic) {
            if (inbox_.size() - at < sizeof(drop::Answer))
                break;
            drop::Answer got;
            std::memcpy(&got, inbox_.data() + at, sizeof got);
            at += sizeof got;
            // An answer to an earlier request that timed out is no answer to this one.
            if (answer && id != 0 && got.id == id) {
                *answer = got;
                answered = true;
            }
        } else if (magic == drop::LogRecordMagic) {
            if (inbox_.size() - at < sizeof(drop::LogRecord))
                break;
            Report report;
            std::memcpy(&report.record, inbox_.data() + at, sizeof report.record);
            at += sizeof report.record;
            reports_.push_back(report);
        } else if (magic == drop::UnloggedMagic) {
            if (inbox_.size() - at < sizeof(drop::Unlogged))
                break;
            Report report;
            report.kind = Report::Kind::Counts;
            std::memcpy(&report.unlogged, inbox_.data() + at, sizeof report.unlogged);
            at += sizeof report.unlogged;
            reports_.push_back(report);
        } else if (magic == drop::HeldMagic) {
            if (inbox_.size() - at < sizeof(drop::Held))
                break;
            Report report;
            report.kind = Report::Kind::Held;
            std::memcpy(&report.held, inbox_.data() + at, sizeof report.held);
            at += sizeof report.held;
            reports_.push_back(report);
        } else if (magic == drop::HoldNoticeMagic) {
            if (inbox_.size() - at < sizeof(drop::HoldNotice))
                break;
            Report report;
            report.kind = Report::Kind::HoldNotice;
            std::memcpy(&report.notice, inbox_.data() + at, sizeof report.notice);
            at += sizeof report.notice;
            reports_.push_back(report);
        } else {
            // Not in step with the helper (it never sends this): look for the next message.
            ++at;
        }
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + ptrdiff_t(at));
    return answered;
}

bool DropHelper::readMessages()
{
    if (answers_ < 0)
        return false;
    const bool open = fillInbox();
    takeMessages(0, nullptr);
    if (!open)
        stop();
    return open;
}

void DropHelper::finish(int timeoutMs)
{
    if (requests_ >= 0)
        ::close(requests_);
    requests_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (answers_ >= 0 && fillInbox()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{answers_, POLLIN, 0};
        if (left.count() <= 0 || (::poll(&entry, 1, int(left.count())) < 0 && errno != EINTR))
            break;
    }
    takeMessages(0, nullptr);
    stop();
}

std::vector<DropHelper::Report> DropHelper::takeReports()
{
    // What came behind the last answer is read already.
    takeMessages(0, nullptr);
    std::vector<Report> taken;
    taken.swap(reports_);
    return taken;
}

drop::Outcome DropHelper::askUnlogged(int& error)
{
    error = 0;
    if (pid_ <= 0 || requests_ < 0)
        return drop::Outcome::NotPermitted;
    drop::SetUpdate request;
    request.operation = uint8_t(drop::SetOperation::TakeUnlogged);
    return update(request, nullptr, error);
}

DropHelper::Exchange DropHelper::exchange(const void* message, size_t length, uint32_t id,
                                          drop::Answer& answer)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(AnswerTimeoutMs);
    const auto* out = static_cast<const uint8_t*>(message);
    size_t sent = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return Exchange::TimedOut;
        // While the message goes out, what the helper sends meanwhile is read.
        pollfd entries[2] = {{answers_, POLLIN, 0}, {requests_, POLLOUT, 0}};
        const int ready = ::poll(entries, sent < length ? 2 : 1, int(left.count()) + 1);
        if (ready < 0 && errno != EINTR)
            return Exchange::Gone;
        if (ready <= 0)
            continue;
        if (sent < length && entries[1].revents != 0) {
            const ssize_t n = writeWithoutSigpipe(requests_, out + sent, length - sent);
            if (n < 0 && errno != EAGAIN)
                return Exchange::Gone;
            if (n > 0)
                sent += size_t(n);
        }
        if (entries[0].revents != 0) {
            const bool open = fillInbox();
            if (takeMessages(id, &answer))
                return Exchange::Answered;
            if (!open)
                return Exchange::Gone;
        }
    }
}

drop::Outcome DropHelper::ask(const void* message, size_t length, uint32_t id, int& error,
                              bool& gone)
{
    gone = false;
    if (!start()) {
        error = lastError_;
        return drop::Outcome::NotPermitted;
    }
    drop::Answer answer;
    switch (exchange(message, length, id, answer)) {
    case Exchange::Answered:
        error = answer.error;
        return answer.outcome;
    case Exchange::TimedOut:
        ::kill(pid_, SIGKILL);
        stop();
        error = ETIMEDOUT;
        return drop::Outcome::Failed;
    case Exchange::Gone:
        stop();
        break;
    }
    gone = true;
    error = EPIPE;
    return drop::Outcome::Failed;
}

drop::Outcome DropHelper::drop(const drop::Connection& connection, int& error)
{
    const drop::Request request = drop::requestFor(connection, ++lastId_);
    // A helper that died since the last drop is started again, and asked once more.
    drop::Outcome outcome = drop::Outcome::Failed;
    bool gone = true;
    for (int attempt = 0; attempt < 2 && gone; ++attempt)
        outcome = ask(&request, sizeof request, request.id, error, gone);
    return outcome;
}

drop::Outcome DropHelper::update(drop::SetUpdate update, const uint8_t* elements, int& error)
{
    update.id = ++lastId_;
    const size_t payload = size_t(update.count) * drop::elementSize(update.set);
    std::vector<uint8_t> message(sizeof update + payload);
    std::memcpy(message.data(), &update, sizeof update);
    if (payload != 0)
        std::memcpy(message.data() + sizeof update, elements, payload);
    bool gone = false;
    return ask(message.data(), message.size(), update.id, error, gone);
}

drop::Outcome DropHelper::hold(drop::Hold command, int& error)
{
    command.id = ++lastId_;
    bool gone = false;
    return ask(&command, sizeof command, command.id, error, gone);
}

DropResult DropHelper::drop(const TcpRow& row)
{
    int error = 0;
    return dropResultOf(drop(connectionOf(row), error));
}

} // namespace varnhold
