#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

namespace varnhold {

// One firewall per user: the first start holds a lock in a folder private to its user and
// listens on a socket beside it; a later start of the same user finds the lock held, asks the
// first over the socket to show its window, and ends. The lock is the kernel's (flock), so a
// first start that died leaves nothing that stops the next one: its socket file is stale and is
// replaced.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,      // this process holds the lock and listens
        HandedOver, // the running firewall took the request to show its window
        NoAnswer,   // a firewall holds the lock but did not answer in time (problem() says)
        Unguarded,  // no private folder could be had: this process runs without the guard
    };

    // The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is this user's alone
    // (owned by them, no right for anyone else), otherwise `fallbackBase`/varnhold-<uid>, made
    // so when it is missing. Empty (and `why`) when neither is such a folder.
    static QString privateFolder(QString* why, const QString& fallbackBase = QStringLiteral("/tmp"));

    // Guards with the lock and the socket in `folder` (see privateFolder()).
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock, or hands over to the process that holds it, waiting at most
    // `waitMilliseconds` for its answer (it answers once its event loop runs).
    Claim claim(int waitMilliseconds = 20000);
    // Why the last claim() did not end in First or HandedOver.
    QString problem() const { return problem_; }

    // After claim() gave First: answers later starts of this user from the event loop. Each
    // one calls `open`; when it returns true the later start is told it was handed over, and
    // when false (the program is ending) it is told nothing and takes over once this process
    // has gone. Starts of other users are not answered.
    void serve(std::function<bool()> open);

    QString lockPath() const;
    QString socketPath() const;

private:
    bool becomeFirst();
    void answer();

    QString folder_;
    QString problem_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<bool()> open_;
};

} // namespace varnhold
