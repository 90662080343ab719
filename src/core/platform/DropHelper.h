#pragma once

#include "helper/DropProtocol.h"
#include "core/platform/TcpTable.h"

#include <string>
#include <sys/types.h>

namespace varnhold {

// The connection a table row names, as a drop request carries it.
drop::Connection connectionOf(const TcpRow& row);

// The program's side of the drop helper, varnhold-drop, the one program that holds the right
// to drop connections. It is started from an absolute path with an empty environment, no shell
// and no descriptor but its pipes (and standard error), kept for the program's life and started
// again when it has died. The helper belongs to the network namespace of the thread that starts it.
// One thread uses a DropHelper.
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

    int lastError() const { return lastError_; }

private:
    enum class Exchange { Answered, Gone, TimedOut };
    Exchange exchange(const drop::Request& request, drop::Answer& answer);
    void stop();

    std::string path_;
    pid_t pid_ = -1;
    int requests_ = -1; // the helper's standard input
    int answers_ = -1;  // and its standard output
    uint32_t lastId_ = 0;
    int lastError_ = 0;
};

} // namespace varnhold
