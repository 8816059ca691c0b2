#include "core/timestamp.h"
#include "zirovatest.h"

#include <QTimeZone>

using Zirova::Timestamp;

class TestTimestamp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesCanonicalText_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc())
                               << "1970-01-01T00:00:00.000Z";
        QTest::newRow("offset converted to UTC")
            << QDateTime(QDate(2025, 1, 1), QTime(1, 0, 0, 5), QTimeZone(3600)) << "2025-01-01T00:00:00.005Z";
        QTest::newRow("invalid") << QDateTime() << QString();
        QTest::newRow("last writable millisecond") << QDateTime::fromMSecsSinceEpoch(
            253402300799999LL, QTimeZone::utc()) << "9999-12-31T23:59:59.999Z";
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
        QCOMPARE(parsed.isValid(), !canonical.isEmpty());
        if (parsed.isValid()) {
            QCOMPARE(parsed.timeSpec(), Qt::UTC);
        }
        QCOMPARE(Timestamp::toStringCanonical(parsed), canonical);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestTimestamp)
#include "tst_timestamp.moc"
