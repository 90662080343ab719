#pragma once

#include "shared/DropProtocol.h"
#include "core/platform/TcpTable.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace varnhold {

// The connection a table row names, as a drop request carries it.
drop::Connection connectionOf(const TcpRow& row);

// The program's side of the drop helper, varnhold-drop, the one program that holds the right
// to drop connections and keeps the block table that refuses blocked connections before their
// handshake. It is started from an absolute path with an empty environment, no shell and no
// descriptor but its pipes (and standard error), kept for the program's life and started again
// when it has died (with an empty table: starts() tells). The helper belongs to the network
// namespace of the thread that starts it. One thread uses a DropHelper.
class DropHelper {
public:
    explicit DropHelper(std::string path);
    // Ends the helper: it ends when its input does.
    ~DropHelper();
    DropHelper(const DropHelper&) = delete;
    DropHelper& operator=(const DropHelper&) = delete;

    // The helper's place beside the program in `folder`.
    static std::string pathIn(const std::string& folder);

    const std::string& path() const { return path_; }
    // Starts the helper unless it runs. False when it cannot be started; lastError() says why.
    bool start();
    // The helper's process id, -1 while none runs.
    pid_t pid() const { return pid_; }

    // Asks the helper to drop `connection`. A helper that cannot be started counts as one
    // without the right (NotPermitted); one that died is started again and asked once more.
    // `error` gets the errno behind NotPermitted (starting) or Failed, 0 otherwise.
    drop::Outcome drop(const drop::Connection& connection, int& error);
    DropResult drop(const TcpRow& row);

    // Sends one change of the block table, `update.count` elements of its set following, and
    // returns the helper's answer (Applied when the kernel took it). Not sent again to a helper
    // started anew, whose table is empty: the caller sees starts() change and sends it all.
    // NotPermitted when no helper can be started; `error` as for drop().
    drop::Outcome update(drop::SetUpdate update, const uint8_t* elements, int& error);

    // Asks a running helper for the kernel's counts of the refusals it did not log: they come
    // among the reports, in order. NotPermitted without starting one when none runs.
    drop::Outcome askUnlogged(int& error);

    // Sends one command of holding (DropProtocol.h) and returns the helper's answer; for On, the
    // status notice comes among the reports before it. Not sent again to a helper started anew:
    // the caller sees starts() change. NotPermitted when no helper can be started.
    drop::Outcome hold(drop::Hold command, int& error);

    // What the helper sent beside its answers, in order: a record of its table's log, as the
    // kernel gave it, the kernel's counts of the refusals it did not log, a held packet as the
    // kernel gave it, or a notice of holding.
    struct Report {
        enum class Kind : uint8_t { Record, Counts, Held, HoldNotice };
        Kind kind = Kind::Record;
        drop::LogRecord record{};
        drop::Unlogged unlogged{};
        drop::Held held{};
        drop::HoldNotice notice{};
    };

    // How many helpers have been started: a new one holds no block table yet.
    uint64_t starts() const { return starts_; }
    // The descriptor the helper's answers and refusals arrive on, -1 while none runs. When it is
    // readable, readMessages() takes what came.
    int messageDescriptor() const { return answers_; }
    // Reads what the helper sent, without waiting. False when the helper is gone (it is then
    // started again by the next request).
    bool readMessages();
    // What the helper reported since the last call.
    std::vector<Report> takeReports();
    // Ends the helper, after it has passed on what its table refused up to its end: its input
    // is closed and its output read until it ends, for at most `timeoutMs`. takeReports()
    // then has them.
    void finish(int timeoutMs = 2000);

    int lastError() const { return lastError_; }

private:
    enum class Exchange { Answered, Gone, TimedOut };
    Exchange exchange(const void* message, size_t length, uint32_t id, drop::Answer& answer);
    // One message and its answer, from a helper started first when none runs. One that does not
    // answer in time is killed; one that went away is forgotten and `gone` says so.
    drop::Outcome ask(const void* message, size_t length, uint32_t id, int& error, bool& gone);
    // Takes the whole messages out of the inbox: reports to reports_, the answer `id` (when not
    // 0) to `answer`. True when that answer came.
    bool takeMessages(uint32_t id, drop::Answer* answer);
    // Reads what is there into the inbox: false at the end of the helper's output or an error.
    bool fillInbox();
    void stop();

    std::string path_;
    pid_t pid_ = -1;
    int requests_ = -1; // the helper's standard input
    int answers_ = -1;  // and its standard output
    uint32_t lastId_ = 0;
    int lastError_ = 0;
    uint64_t starts_ = 0;
    std::vector<uint8_t> inbox_;
    std::vector<Report> reports_;
};

} // namespace varnhold
