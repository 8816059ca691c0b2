/*
 * Checks the text form of timestamps in both directions. Two tables pair inputs with the fixed
 * text or the rejection expected of them. The other two tests take Qt's own ISO conversion as the
 * reference and compare results with it. An empty string stands for "no valid time" throughout, so
 * the reading test can send a rejected time back through the writer and still compare it.
 */
#include "core/timestamp.h"
#include "zirovatest.h"

#include <QTimeZone>

using Zirova::Timestamp;

class TestTimestamp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slot with the _data suffix first, then the slot of the same name once per
    // row. QFETCH finds a column by name and type, so both have to match addColumn.
    void writesCanonicalText_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc())
                               << "1970-01-01T00:00:00.000Z";
        // 01:00:00.005 at an offset of 3600 s is 00:00:00.005 in UTC.
        QTest::newRow("offset converted to UTC")
            << QDateTime(QDate(2025, 1, 1), QTime(1, 0, 0, 5), QTimeZone(3600)) << "2025-01-01T00:00:00.005Z";
        QTest::newRow("invalid") << QDateTime() << QString();
        QTest::newRow("last writable millisecond") << QDateTime::fromMSecsSinceEpoch(
            253402300799999LL, QTimeZone::utc()) << "9999-12-31T23:59:59.999Z";
        // The count falls in a five-digit year, which the four-digit form cannot hold, so the
        // expected text is empty.
        QTest::newRow("year beyond 9999")
            << QDateTime::fromMSecsSinceEpoch(300000000000000LL, QTimeZone::utc()) << QString();
    }
    void writesCanonicalText()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        QCOMPARE(Timestamp::toStringCanonical(time), expected);
    }

    void readsEveryAcceptedForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical");
        QTest::newRow("with ms") << "2025-01-01T00:00:00.000Z"
                                 << "2025-01-01T00:00:00.000Z";
        QTest::newRow("without ms") << "2025-01-01T00:00:00Z"
                                    << "2025-01-01T00:00:00.000Z";
        QTest::newRow("offset") << "2025-01-01T01:00:00+01:00"
                                << "2025-01-01T00:00:00.000Z";
        QTest::newRow("epoch ms") << "1735689600000"
                                  << "2025-01-01T00:00:00.000Z";
        // The digits after the point are a fraction, not a count of milliseconds: .5 is 500 ms,
        // not 5.
        QTest::newRow("half second") << "2025-01-01T00:00:00.5Z"
                                     << "2025-01-01T00:00:00.500Z";
        QTest::newRow("empty") << "" << QString();
        QTest::newRow("garbage") << "garbage" << QString();
        QTest::newRow("epoch ms beyond year 9999") << "300000000000000" << QString();
        QTest::newRow("epoch ms before year 0") << "-100000000000000" << QString();
    }
    void readsEveryAcceptedForm()
    {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        const QDateTime parsed = Timestamp::fromStringCanonical(text);
        // An empty canonical column marks text that must be refused.
        QCOMPARE(parsed.isValid(), !canonical.isEmpty());
        if (parsed.isValid()) {
            QCOMPARE(parsed.timeSpec(), Qt::UTC);
        }
        QCOMPARE(Timestamp::toStringCanonical(parsed), canonical);
    }

    // Times are written and read without Qt's ISO code where that is faster: the text must be
    // exactly Qt's, instant by instant, across leap days, month and year ends and every
    // millisecond position.
    void writesAsQtsIsoFormAcrossTheCalendar()
    {
        const auto qtText = [](const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); };
        QStringList differences;
        // 457 shares no factor with 1000, so the first 1000 steps visit every millisecond value
        // from 0 to 999.
        const qint64 step = 37LL * 86400000 + 3723457; // 37 days, 1 h 2 min 3.457 s
        // The range runs from 1970 into 2103, past 2100, which is no leap year. Stopping at five
        // differences keeps the failure message short.
        for (qint64 ms = 0; ms < 4200000000000LL && differences.size() < 5; ms += step) {
            const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
            if (Timestamp::toStringCanonical(time) != qtText(time)) {
                differences.append(qtText(time));
            }
        }
        // The stride can jump over these dates, so they are tried by name. The last, 02:30 at an
        // offset of -9000 s, is 05:00 in UTC.
        for (const QDateTime& time : { QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999), QTimeZone::utc()),
                 QDateTime(QDate(2000, 2, 29), QTime(0, 0, 0, 1), QTimeZone::utc()),
                 QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), QTimeZone::utc()),
                 QDateTime(QDate(9999, 12, 31), QTime(12, 0), QTimeZone::utc()),
                 QDateTime(QDate(2025, 6, 1), QTime(2, 30, 0, 40), QTimeZone(-9000)) }) {
            if (Timestamp::toStringCanonical(time) != qtText(time)) {
                differences.append(qtText(time));
            }
        }
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char(' '))));
    }

    void readsAsQtsIsoForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ordinary") << "2026-01-01T00:00:00.990Z";
        QTest::newRow("leap day") << "2024-02-29T23:59:59.999Z";
        QTest::newRow("no such day") << "2025-02-29T00:00:00.000Z";
        QTest::newRow("month 13") << "2025-13-01T00:00:00.000Z";
        QTest::newRow("month 0") << "2025-00-01T00:00:00.000Z";
        // Qt reads 24:00 as the midnight that ends the day, here 2025-01-02T00:00.
        QTest::newRow("hour 24") << "2025-01-01T24:00:00.000Z";
        QTest::newRow("minute 60") << "2025-01-01T23:60:00.000Z";
        QTest::newRow("second 60") << "2025-01-01T23:59:60.000Z";
        QTest::newRow("letter for a digit") << "2025-01-0xT00:00:00.000Z";
        // A general integer parser would accept "+1" as 1 in the two-character seconds field.
        QTest::newRow("sign for a digit") << "2025-01-01T00:00:+1.000Z";
        // This instant is -1 ms, the first negative count.
        QTest::newRow("before the epoch") << "1969-12-31T23:59:59.999Z";
        QTest::newRow("surrounding blanks") << " 2025-01-01T00:00:00.000Z ";
    }
    void readsAsQtsIsoForm()
    {
        QFETCH(QString, text);
        // The rows carry no verdict of their own, since Qt decides it here. Blanks are trimmed for
        // Qt only; the parser under test gets the text untouched.
        const QDateTime expected = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs).toUTC();
        const QDateTime parsed = Timestamp::fromStringCanonical(text);
        QCOMPARE(parsed.isValid(), expected.isValid());
        if (expected.isValid()) {
            QCOMPARE(parsed.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            QCOMPARE(parsed.timeSpec(), Qt::UTC);
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestTimestamp)
#include "tst_timestamp.moc"
