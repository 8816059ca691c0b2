#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

// How long the GUI thread was kept from its event loop: a short timer that should fire every
// tick notes by how much it was late. Nested event loops (modal dialogs) keep it ticking.
class GuiStallMeter : public QObject
{
    Q_OBJECT

public:
    explicit GuiStallMeter(QObject* parent = nullptr);

    qint64 longestStallMs() const { return m_longest; }
    qint64 stallsOver(qint64 milliseconds) const;
    // What the user last did (the automation command), named beside each long stall.
    void setActivity(const QString& activity) { m_activity = activity; }
    // Every stall over 200 ms: how long, and after which action.
    QStringList longStalls() const { return m_longStalls; }
    void reset();
    // A stopped meter does not tick (nor count the time it was stopped).
    void setRunning(bool running);

private:
    void tick();

    static constexpr int TickMs = 20;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    QList<qint64> m_stalls; // every stall over 50 ms, for a count over any bound above that
    QString m_activity = QStringLiteral("start-up");
    QStringList m_longStalls;
};
