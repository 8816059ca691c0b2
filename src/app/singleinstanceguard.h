#pragma once

#include <QLockFile>
#include <QString>

#include <functional>

// One ZirovaNet per user: a lock file in the temporary directory, held for the whole run.
// When another live instance holds it, a resolver (the conflict dialog, or a test) decides
// whether to end that instance and continue, or to exit.
class SingleInstanceGuard
{
public:
    enum class Choice { CloseOtherAndContinue, Exit };
    enum class Outcome { Acquired, UserExited, Failed };
    using ConflictResolver = std::function<Choice(qint64 otherPid)>;

    explicit SingleInstanceGuard(const QString& lockPath = defaultLockPath());
    ~SingleInstanceGuard();

    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    static QString defaultLockPath();

    // Failed leaves the reason in errorText().
    Outcome acquire(const ConflictResolver& resolver);
    void release();

    bool isHeld() const;
    QString lockPath() const { return m_lockPath; }
    QString errorText() const { return m_errorText; }

    // How long the other instance gets to end on its own before it is forced.
    void setTerminateTimeout(int milliseconds) { m_terminateTimeoutMs = milliseconds; }

private:
    bool tryLock();
    bool removeUnusableLockFile();
    Outcome closeOtherAndLock(qint64 otherPid);
    Outcome fail(const QString& text);

    QString m_lockPath;
    QLockFile m_lockFile;
    QString m_errorText;
    int m_terminateTimeoutMs = 3000;
};
