/*
 * Floods a RepeatedLineLimiter with log lines and checks what passes and what is summed up later.
 * Lines are grouped by shape; admit() lets the first Burst lines of a shape through in a window
 * and counts the rest, which takeSummaries() turns into one line when the window is over. The
 * tests pass the time in as milliseconds, so they step through windows without waiting.
 */
#include "core/repeatedlinelimiter.h"
#include "zirovatest.h"

class TestRepeatedLineLimiter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aWarningThatKeepsComingIsSummedUp()
    {
        RepeatedLineLimiter limiter;
        constexpr qint64 start = 1000000;
        int passed = 0;
        for (int index = 0; index < 1234; ++index) {
            // Addresses and counters differ; the shape is the same.
            const QString line
                = QStringLiteral("[WARNING] Refusing envelope %1 from 127.0.0.%2").arg(index).arg(index % 7);
            passed += limiter.admit(line, start + index) ? 1 : 0;
        }
        QCOMPARE(passed, RepeatedLineLimiter::Burst);
        // Another warning is not held back by the first one's flood.
        QVERIFY(limiter.admit("[WARNING] The settings file could not be written", start + 2000));
        // The window counts from the first line: one millisecond short of WindowMs nothing is due,
        // at WindowMs the summary is.
        QVERIFY(limiter.takeSummaries(start + RepeatedLineLimiter::WindowMs - 1).isEmpty());

        const QList<QString> summaries = limiter.takeSummaries(start + RepeatedLineLimiter::WindowMs);
        // The summary quotes the last line held back: index 1233, with 1233 % 7 = 1 as the end of
        // the address. The settings file warning passed and had no repeats, so it adds no summary.
        QCOMPARE(summaries,
            QList<QString> { "[WARNING] Refusing envelope 1233 from 127.0.0.1 … and 1228 more like this" });
        QVERIFY(limiter.takeSummaries(start + 2 * RepeatedLineLimiter::WindowMs).isEmpty());
        // A new window lets the shape through again.
        QVERIFY(limiter.admit(
            "[WARNING] Refusing envelope 1 from 127.0.0.1", start + 2 * RepeatedLineLimiter::WindowMs));
    }

    // A peer's own text in a warning, each one longer than the last and different from the
    // others past the first part: what the limiter keeps stays small whatever the peer sends.
    void longLinesAreFollowedByTheirBeginning()
    {
        RepeatedLineLimiter limiter;
        constexpr qint64 start = 1000000;
        // The filler alone fills MaximumTrackedChars, so with the prefix before it the differing
        // tails begin beyond the tracked part and all 40 lines count as one shape.
        const QString beginning = QStringLiteral("[WARNING] Page refused: ")
            + QString(RepeatedLineLimiter::MaximumTrackedChars, QLatin1Char('x'));
        int passed = 0;
        for (int index = 0; index < 40; ++index) {
            const QString line = beginning + QString((index + 1) * 10000, QLatin1Char('a' + index % 26));
            passed += limiter.admit(line, start + index) ? 1 : 0;
        }
        QCOMPARE(passed, RepeatedLineLimiter::Burst);
        const QList<QString> summaries = limiter.takeSummaries(start + RepeatedLineLimiter::WindowMs);
        QCOMPARE(summaries.size(), 1);
        QVERIFY(summaries.first().startsWith(
            beginning.left(RepeatedLineLimiter::MaximumTrackedChars) + QStringLiteral("…")));
        // The last line has over 400000 characters; the summary must not grow with it.
        QVERIFY2(summaries.first().size() < 2 * RepeatedLineLimiter::MaximumTrackedChars,
            qPrintable(QString::number(summaries.first().size())));
    }

    void shapes_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("sameShape");
        QTest::newRow("numbers") << "request 12 of 300"
                                 << "request 7 of 4" << true;
        QTest::newRow("address") << "from 10.0.0.1:54321"
                                 << "from 192.168.100.20:1" << true;
        QTest::newRow("words") << "peer alice refused"
                               << "peer bob refused" << false;
    }
    void shapes()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, sameShape);
        // Numbers match whatever their length or value, words only when equal.
        QCOMPARE(RepeatedLineLimiter::shapeOf(first) == RepeatedLineLimiter::shapeOf(second), sameShape);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRepeatedLineLimiter)
#include "tst_repeatedlinelimiter.moc"
