#pragma once

#include "platform/durablefilebatch.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

// The page store's file writes, each made durable (see JsonObjectFile) on a thread of their
// own, one after another in the order they were queued. Waiting for the disk takes a page
// save tens of milliseconds on a busy machine, which the window the user types in must not
// wait for; until a queued write is done, its bytes are what the store reads back for its path.
class PageWriteQueue : public QObject
{
    Q_OBJECT

public:
    explicit PageWriteQueue(QObject* parent = nullptr);
    // Waits for every queued write, so that nothing queued is lost when the store goes.
    ~PageWriteQueue() override;

    // Queues the bytes for path; written() follows on this object's thread.
    void enqueue(const QString& path, const QByteArray& bytes);
    // Writes after every write queued before it and waits for the outcome; no written().
    bool write(const QString& path, const QByteArray& bytes, QString* errorText = nullptr);
    // The newest bytes queued for path whose write is not done yet.
    std::optional<QByteArray> pending(const QString& path) const;
    void waitForDone();
    // Asked before each step of the writes queued from now on (see DurableFileBatch); false
    // makes the step fail as a disk error would. For tests.
    void setStepCheck(const DurableFileBatch::StepCheck& check);

Q_SIGNALS:
    // ok once the bytes are on the disk; otherwise errorText says what failed.
    void written(const QString& path, bool ok, const QString& errorText);

private:
    // Queues the write; done runs on the writing thread with its outcome.
    void submit(const QString& path, const QByteArray& bytes,
        std::function<void(bool ok, const QString& errorText)> done);

    QThreadPool m_pool;
    DurableFileBatch::StepCheck m_check;
    mutable QMutex m_mutex;
    quint64 m_lastTicket = 0; // guarded by m_mutex
    QHash<QString, QPair<quint64, QByteArray>> m_pending; // path -> newest ticket and bytes; guarded by m_mutex
};
