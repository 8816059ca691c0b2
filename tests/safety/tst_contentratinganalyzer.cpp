// Rating by visible words, warning detection and moderation flags: whole words only, markup
// never counts.
#include "safety/contentratinganalyzer.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/textwords.h"

#include "zirovatest.h"

#include <QApplication>

// Runs short texts through the analyzer, the phrase matcher and the manager's warning and
// moderation checks, and compares exact results. Each _data slot fills a table, and Qt Test runs
// the slot of the same name once per row, so column names and types must match the QFETCH lines.
// Ratings are compared as numbers, a higher one being stricter, and warnings as a bit mask. The
// manager is built inside the tests that need one, so no state passes from row to row.
class TestContentRatingAnalyzer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rating_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<int>("rating");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("ordinary") << "<p>A recipe for bread.</p>" << 0;
        // The underscore belongs to the word, so music_video stays one word and rates 0, while the
        // apostrophe and hyphen in the next rows end a word.
        QTest::newRow("teenager is not teen") << "<p>teenager drugs music_video</p>" << 0;
        QTest::newRow("teen's") << "<p>teen's corner</p>" << 1;
        QTest::newRow("school-age") << "<p>school-age</p>" << 1;
        QTest::newRow("parenthesised") << "<p>(party)</p>" << 1;
        QTest::newRow("upper case") << "<p>NSFW</p>" << 3;
        QTest::newRow("capitalised") << "<p>Violence</p>" << 3;
        // An accented letter does not count as part of a word, so party is found before é, and
        // combat after it.
        QTest::newRow("accent after") << "<p>partyé</p>" << 1;
        QTest::newRow("accent before") << "<p>écombat</p>" << 2;
        QTest::newRow("strictest wins") << "<p>music and explicit</p>" << 3;
        QTest::newRow("mature over teen") << "<p>dating homework</p>" << 2;
        QTest::newRow("mature word is adults only") << "<p>mature</p>" << 3;
        QTest::newRow("in link address") << "<p><a href=\"http://x/gore\">link</a></p>" << 0;
        QTest::newRow("in alt text") << "<p><img alt=\"nsfw\" src=\"x.png\"></p>" << 0;
        QTest::newRow("in comment") << "<p>hello</p><!-- SAFETY_METADATA: explicit -->" << 0;
        // Tags are removed without leaving a gap, so the three pieces join into explicit and rate
        // 3.
        QTest::newRow("split by markup") << "<p>ex<b>plic</b>it</p>" << 3;
    }

    void rating()
    {
        QFETCH(QString, html);
        QFETCH(int, rating);
        QCOMPARE(int(ContentRatingAnalyzer::analyze(html)), rating);
    }

    void wholeWord()
    {
        // A match needs a change between word and non-word character at both ends. The last plus
        // of c++ is followed by a space, so there is no change and no match; the dot in "a.b" has
        // a letter on each side and matches.
        QVERIFY(ContentRatingAnalyzer::containsWholeWord("a c++ b", "c++") == false);
        QVERIFY(ContentRatingAnalyzer::containsWholeWord("Hello World", "world"));
        QVERIFY(!ContentRatingAnalyzer::containsWholeWord("worlds", "world"));
        QVERIFY(ContentRatingAnalyzer::containsWholeWord("a.b", "."));
        const TextWords words("Bad Words here, really-bad stuff");
        QVERIFY(words.contains("bad words"));
        QVERIFY(words.contains("REALLY"));
        // Blank and empty phrases match nothing, so an empty keyword entry cannot hit every text.
        QVERIFY(!words.contains("  "));
        QVERIFY(!words.contains(""));
        QVERIFY(!words.contains("stuf"));
    }

    void warnings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("warnings");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("hitman is not hit") << "The hitman" << 0;
        QTest::newRow("hello is not hell") << "Hello" << 0;
        QTest::newRow("update is not date") << "Update" << 0;
        QTest::newRow("software is not war") << "software" << 0;
        QTest::newRow("hit") << "a hit song" << 1;
        QTest::newRow("hell") << "what the hell" << 2;
        // Two warnings add up as bits: 12 is 4 + 8, and the next row's 15 is 1 + 2 + 4 + 8.
        QTest::newRow("beer and a kiss") << "BEER and a kiss" << 12;
        QTest::newRow("all four") << "war, damn, wine, love" << 15;
    }

    void warnings()
    {
        QFETCH(QString, text);
        QFETCH(int, warnings);
        EnhancedContentManager manager;
        QCOMPARE(int(manager.detectContentWarnings(text)), warnings);
    }

    void moderation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("flags");
        QTest::newRow("nothing") << "plain words" << QStringList();
        QTest::newRow("five in a row") << "aaaaa" << QStringList { "REPEATED_CHARACTERS" };
        QTest::newRow("four in a row") << "aaaa" << QStringList();
        QTest::newRow("link in capitals") << "see HTTPS://example.org" << QStringList { "CONTAINS_LINKS" };
        QTest::newRow("studies is not die") << "studies" << QStringList();
        // Two words of the same kind still give a single flag, as the whole list is compared.
        QTest::newRow("two harassment words") << "hate and kill" << QStringList { "POTENTIAL_HARASSMENT" };
    }

    void moderation()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, flags);
        EnhancedContentManager manager;
        QCOMPARE(manager.performContentModeration(text), flags);
    }

    void excessiveCaps()
    {
        EnhancedContentManager manager;
        QString mixed;
        // Even positions get the capital, so 1001 characters hold 501 capitals, just over half.
        // Alternating letters also avoid the repeated-character flag.
        for (int i = 0; i < 1001; ++i) {
            mixed.append(i % 2 == 0 ? QChar('A') : QChar('b'));
        }
        QCOMPARE(manager.performContentModeration(mixed), QStringList { "EXCESSIVE_CAPS" });
        // This leaves 500 capitals out of 1001, just under half, and the flag goes away.
        mixed[0] = 'b';
        QCOMPARE(manager.performContentModeration(mixed), QStringList());
        QString thousand;
        for (int i = 0; i < 1000; ++i) {
            // All 1000 letters are capitals, yet nothing is flagged: the caps check starts only
            // above 1000 characters.
            thousand.append(QChar('A' + (i % 3)));
        }
        QCOMPARE(manager.performContentModeration(thousand), QStringList());
    }
};

ZIROVA_TEST_GUI_MAIN(TestContentRatingAnalyzer)
#include "tst_contentratinganalyzer.moc"
