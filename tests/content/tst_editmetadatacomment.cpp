// Finding a community page's edit-metadata comment: the first well-formed one, exactly where
// the pattern "<!--ZN_EDIT_META:[A-Za-z0-9+/=]+-->" would find it.

#include "content/editmetadatacomment.h"
#include "zirovatest.h"

#include <QRegularExpression>
#include <QTest>

// The regular expression serves as the reference: each row is searched with both, so the rows need
// no expected offsets, and a new one takes just a text.
class TestEditMetadataComment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findsWhatThePatternFinds_data()
    {
        QTest::addColumn<QString>("text");
        const QString long_(50000, QLatin1Char('x'));
        QTest::newRow("none") << "<p>text</p>";
        QTest::newRow("at the end") << "<p>text</p>\n<!--ZN_EDIT_META:eyJhIjoxfQ==-->";
        QTest::newRow("after a long body") << long_ + "<!--ZN_EDIT_META:QUJD-->";
        // The pattern asks for at least one payload character, so the first marker does not count
        // and the search has to go on to the second.
        QTest::newRow("empty payload, then a good one") << "<!--ZN_EDIT_META:--><!--ZN_EDIT_META:QQ==-->";
        QTest::newRow("a bad character, then a good one") << "<!--ZN_EDIT_META:QQ$=--> <!--ZN_EDIT_META:Qg-->";
        QTest::newRow("unclosed") << "<!--ZN_EDIT_META:QUJD";
        QTest::newRow("closed by a single dash") << "<!--ZN_EDIT_META:QUJD->";
        QTest::newRow("two good ones") << "<!--ZN_EDIT_META:QQ--><!--ZN_EDIT_META:Qg-->";
        // The first opening fails at the "<" that follows it. The search must resume inside what
        // it has just read: the match starts at offset 17, its payload "QQ" at 34.
        QTest::newRow("an opening inside a payload's run") << "<!--ZN_EDIT_META:<!--ZN_EDIT_META:QQ-->";
        QTest::newRow("lower-case marker") << "<!--zn_edit_meta:QQ-->";
        QTest::newRow("at the very start") << "<!--ZN_EDIT_META:a+/9-->rest";
    }

    void findsWhatThePatternFinds()
    {
        QFETCH(QString, text);
        static const QRegularExpression pattern(QStringLiteral("<!--ZN_EDIT_META:([A-Za-z0-9+/=]+)-->"));
        const QRegularExpressionMatch match = pattern.match(text);
        const EditMetadataComment::Span span = EditMetadataComment::find(text);
        QCOMPARE(span.found(), match.hasMatch());
        // Without a match only found() is compared, which leaves the other fields of the span
        // open.
        if (match.hasMatch()) {
            QCOMPARE(span.start, match.capturedStart(0));
            QCOMPARE(span.length, match.capturedLength(0));
            QCOMPARE(span.payloadStart, match.capturedStart(1));
            QCOMPARE(span.payloadLength, match.capturedLength(1));
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestEditMetadataComment)
#include "tst_editmetadatacomment.moc"
