#include "core/clock.h"

#include "zirovatest.h"

#include <QRegularExpression>
#include <QTest>

// The node's clock: the offset a test may set through the environment, how it is read, and
// that "now" moves by exactly that offset.
class TestClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesTheOffsetVariable_data()
    {
        using State = Clock::OffsetSetting::State;
        QTest::addColumn<bool>("isSet");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("absent") << false << QByteArray() << int(State::Absent) << qint64(0);
        QTest::newRow("a day ahead") << true << QByteArray("86400") << int(State::Valid) << qint64(86400);
        QTest::newRow("an hour back") << true << QByteArray("-3600") << int(State::Valid) << qint64(-3600);
        QTest::newRow("plus sign") << true << QByteArray("+90") << int(State::Valid) << qint64(90);
        QTest::newRow("blanks around") << true << QByteArray("  90\n") << int(State::Valid) << qint64(90);
        QTest::newRow("zero") << true << QByteArray("0") << int(State::Valid) << qint64(0);
        QTest::newRow("a century") << true << QByteArray::number(Clock::MaximumOffsetSeconds)
                                   << int(State::Valid) << Clock::MaximumOffsetSeconds;
        QTest::newRow("set but empty") << true << QByteArray("") << int(State::Invalid) << qint64(0);
        QTest::newRow("fraction") << true << QByteArray("1.5") << int(State::Invalid) << qint64(0);
        QTest::newRow("unit") << true << QByteArray("1d") << int(State::Invalid) << qint64(0);
        QTest::newRow("words") << true << QByteArray("tomorrow") << int(State::Invalid) << qint64(0);
        QTest::newRow("hexadecimal") << true << QByteArray("0x10") << int(State::Invalid) << qint64(0);
        QTest::newRow("beyond 64 bits")
            << true << QByteArray("99999999999999999999") << int(State::Invalid) << qint64(0);
        QTest::newRow("beyond a century") << true << QByteArray::number(Clock::MaximumOffsetSeconds + 1)
                                          << int(State::Invalid) << qint64(0);
        QTest::newRow("beyond a century back") << true << QByteArray::number(-Clock::MaximumOffsetSeconds - 1)
                                               << int(State::Invalid) << qint64(0);
    }

    void parsesTheOffsetVariable()
    {
        QFETCH(bool, isSet);
        QFETCH(QByteArray, value);
        QFETCH(int, state);
        QFETCH(qint64, seconds);
        const Clock::OffsetSetting setting
            = Clock::parseOffset(isSet ? std::optional<QByteArray>(value) : std::nullopt);
        QCOMPARE(int(setting.state), state);
        QCOMPARE(setting.seconds, seconds);
        // A refusal says what is wrong in a sentence that names the variable.
        QCOMPARE(setting.error.isEmpty(), state != int(Clock::OffsetSetting::State::Invalid));
        if (!setting.error.isEmpty()) {
            QVERIFY(setting.error.contains(QLatin1String(Clock::OffsetVariable)));
            QVERIFY(setting.error.endsWith(QLatin1Char('.')));
        }
    }

    void nowMovesByTheOffset()
    {
        Clock clock;
        QCOMPARE(clock.offsetSeconds(), qint64(0));
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(clock.nowMs() >= before);
        clock.setOffsetSeconds(86400);
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        const qint64 moved = clock.nowMs();
        const qint64 end = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(moved >= start + 86400000);
        QVERIFY(moved <= end + 86400000);
        QVERIFY(clock.nowSecs() >= start / 1000 + 86400);
        QVERIFY(clock.nowUtc().toMSecsSinceEpoch() >= start + 86400000);
        QCOMPARE(clock.nowUtc().timeSpec(), Qt::UTC);
        // A clock of its own leaves the process's clock alone.
        QCOMPARE(Clock::system().offsetSeconds(), qint64(0));
        clock.setOffsetSeconds(Clock::MaximumOffsetSeconds * 4);
        QCOMPARE(clock.offsetSeconds(), Clock::MaximumOffsetSeconds);
    }

    // Read once, at the first call; a set variable always leaves a warning line.
    void environmentIsReadOnceAndWarns()
    {
        qputenv(Clock::OffsetVariable, "7200");
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(
                QStringLiteral("\\[Clock\\] ZIROVA_TEST_CLOCK_OFFSET_SECONDS is set: .*7200 seconds.*"
                               "tests only")));
        const Clock::OffsetSetting first = Clock::configureFromEnvironment();
        QCOMPARE(int(first.state), int(Clock::OffsetSetting::State::Valid));
        QCOMPARE(Clock::system().offsetSeconds(), qint64(7200));
        qputenv(Clock::OffsetVariable, "60");
        const Clock::OffsetSetting second = Clock::configureFromEnvironment();
        QCOMPARE(second.seconds, qint64(7200));
        QCOMPARE(Clock::system().offsetSeconds(), qint64(7200));
        qunsetenv(Clock::OffsetVariable);
        Clock::system().setOffsetSeconds(0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
