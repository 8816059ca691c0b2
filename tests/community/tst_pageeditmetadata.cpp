/*
 * Checks the edit metadata that community pages carry in their HTML. One group of tests compares
 * old and new block texts and looks at whom each resulting block is credited to, and since when.
 * The other group writes the metadata comment, cuts it out again and compares the text, authors
 * and stamp that come back. The slots share only the constant and the list helpers.
 */
#include "community/pageeditmetadata.h"

#include <QTest>

namespace {

const qint64 Now = 1'800'000'000;

// Gives each named user a time that tells its position, so ann and bob get 1000 and 1001 and a
// kept time can be traced to one old block. An empty name gets time 0.
QList<PageBlockAuthor> authorsOf(const QStringList& users)
{
    QList<PageBlockAuthor> authors;
    for (qsizetype index = 0; index < users.size(); ++index) {
        authors.append({ users.at(index), users.at(index).isEmpty() ? 0 : 1000 + index });
    }
    return authors;
}

QStringList usersOf(const QList<PageBlockAuthor>& authors)
{
    QStringList users;
    for (const PageBlockAuthor& author : authors) {
        users.append(author.userId);
    }
    return users;
}

} // namespace

// The authorship comment of community pages and the per-block authors a save computes.
class TestPageEditMetadata : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void savesKeepUnchangedBlocks_data();
    void savesKeepUnchangedBlocks();
    void largePagesGoToTheSaverBeyondTheCap();
    void commentRoundTripsWithItsSignedVersion();
    void damagedOrRepeatedComments();
    void trimmedBodyIsTheStrippedPage_data();
    void trimmedBodyIsTheStrippedPage();
};

void TestPageEditMetadata::savesKeepUnchangedBlocks_data()
{
    QTest::addColumn<QStringList>("oldTexts");
    QTest::addColumn<QStringList>("oldUsers");
    QTest::addColumn<QStringList>("newTexts");
    QTest::addColumn<QStringList>("expectedUsers");
    QTest::newRow("nothing changed") << QStringList { "A", "B" } << QStringList { "ann", "bob" }
                                     << QStringList { "A", "B" } << QStringList { "ann", "bob" };
    QTest::newRow("one paragraph edited")
        << QStringList { "A", "B", "C" } << QStringList { "ann", "bob", "cid" }
        << QStringList { "A", "B2", "C" } << QStringList { "ann", "me", "cid" };
    // When A, B becomes B, A, only one block can keep its place in the common order. Skipping old
    // A first matches B, so bob stays, and the A after it counts as new.
    QTest::newRow("swapped: the tie skips the old block first")
        << QStringList { "A", "B" } << QStringList { "ann", "bob" } << QStringList { "B", "A" }
        << QStringList { "bob", "me" };
    // One old block can vouch for only one new block: the first A keeps ann and the second is the
    // saver's.
    QTest::newRow("a block doubled") << QStringList { "A" } << QStringList { "ann" }
                                     << QStringList { "A", "A" } << QStringList { "ann", "me" };
    // B did not change, so the saver must not get it, yet no author is on record for it. It comes
    // out with an empty user.
    QTest::newRow("authors shorter than the texts") << QStringList { "A", "B" } << QStringList { "ann" }
                                                    << QStringList { "A", "B" } << QStringList { "ann", "" };
    QTest::newRow("no old texts") << QStringList {} << QStringList {} << QStringList { "A", "B" }
                                  << QStringList { "me", "me" };
    QTest::newRow("everything removed")
        << QStringList { "A" } << QStringList { "ann" } << QStringList {} << QStringList {};
}

void TestPageEditMetadata::savesKeepUnchangedBlocks()
{
    QFETCH(QStringList, oldTexts);
    QFETCH(QStringList, oldUsers);
    QFETCH(QStringList, newTexts);
    QFETCH(QStringList, expectedUsers);
    const QList<PageBlockAuthor> oldAuthors = authorsOf(oldUsers);
    const QList<PageBlockAuthor> result
        = PageEditMetadata::diffBlockAuthors(oldTexts, oldAuthors, newTexts, "me", Now);
    QCOMPARE(usersOf(result), expectedUsers);
    for (qsizetype index = 0; index < result.size(); ++index) {
        if (result.at(index).userId == QLatin1String("me")) {
            QCOMPARE(result.at(index).editedAt, Now);
        } else if (!result.at(index).userId.isEmpty()) {
            // A kept author keeps the time of the save that made the block.
            QCOMPARE(
                result.at(index).editedAt, oldAuthors.at(oldUsers.indexOf(result.at(index).userId)).editedAt);
        }
    }
}

void TestPageEditMetadata::largePagesGoToTheSaverBeyondTheCap()
{
    const auto texts = [](int count) {
        QStringList list;
        for (int index = 0; index < count; ++index) {
            list.append(QString::number(index));
        }
        return list;
    };
    // 1,999 blocks each side still fit the table: unchanged blocks keep their author.
    const QStringList below = texts(1999);
    const QList<PageBlockAuthor> kept = PageEditMetadata::diffBlockAuthors(
        below, QList<PageBlockAuthor>(1999, { "ann", 5 }), below, "me", Now);
    QCOMPARE(kept.size(), 1999);
    QCOMPARE(kept.constFirst(), (PageBlockAuthor { "ann", 5 }));
    // 2,000 each side do not: everything goes to the saver.
    const QStringList above = texts(2000);
    const QList<PageBlockAuthor> capped = PageEditMetadata::diffBlockAuthors(
        above, QList<PageBlockAuthor>(2000, { "ann", 5 }), above, "me", Now);
    QCOMPARE(capped.size(), 2000);
    // The size check before this matters, because all_of is also true for an empty list.
    QVERIFY(std::all_of(
        capped.cbegin(), capped.cend(), [](const PageBlockAuthor& a) { return a.userId == "me"; }));
}

void TestPageEditMetadata::commentRoundTripsWithItsSignedVersion()
{
    const QList<PageBlockAuthor> authors { { "ann", 1 }, { "", 0 }, { "bob", 3 } };
    const PageVersionStamp stamp { "ann", "2026-01-02T03:04:05.006Z", "{\"sig\":1}" };
    const QString html = QStringLiteral("<p>one</p>");
    const QString written = PageEditMetadata::append(html, authors, stamp);
    QVERIFY(written.startsWith(html + QStringLiteral("\n<!--ZN_EDIT_META:")));
    QList<PageBlockAuthor> read;
    PageVersionStamp readStamp;
    // append puts a newline before the comment and strip removes only the comment, so the text
    // comes back one newline longer than it went in.
    QCOMPARE(PageEditMetadata::strip(written, &read, &readStamp), html + QLatin1Char('\n'));
    QCOMPARE(read, authors);
    QCOMPARE(readStamp, stamp);
    // Readers that know only the blocks read them all the same.
    QCOMPARE(PageEditMetadata::strip(written, &read), html + QLatin1Char('\n'));
    QCOMPARE(read, authors);
}

void TestPageEditMetadata::damagedOrRepeatedComments()
{
    // Starts with a leftover entry to show that strip clears the list when the page has no
    // comment.
    QList<PageBlockAuthor> read { { "stale", 1 } };
    QCOMPARE(PageEditMetadata::strip("<p>x</p>", &read), QStringLiteral("<p>x</p>"));
    QVERIFY(read.isEmpty());
    QCOMPARE(PageEditMetadata::strip("<p>x</p><!--ZN_EDIT_META:bm90IGpzb24=-->", &read),
        QStringLiteral("<p>x</p>"));
    QVERIFY(read.isEmpty());
    const QString first = PageEditMetadata::append("", { { "ann", 1 } });
    const QString second = PageEditMetadata::append("", { { "bob", 2 } });
    const QString both = first + second;
    // Only the first comment is cut out and read. What stays is the newline that append put before
    // it, then the whole second text, and the authors are ann's, not bob's.
    QCOMPARE(PageEditMetadata::strip(both, &read), QStringLiteral("\n") + second);
    QCOMPARE(usersOf(read), QStringList({ "ann" }));
    // A time written as text is still read as a number, "42" giving 42, while a user that is a
    // number, here 7, gives an empty user and does not drop the block.
    const QString textTime
        = QStringLiteral("<!--ZN_EDIT_META:%1-->")
              .arg(QString::fromLatin1(QByteArray(R"({"blocks":[{"t":"42","u":7}]})").toBase64()));
    PageEditMetadata::strip(textTime, &read);
    QCOMPARE(read, (QList<PageBlockAuthor> { { "", 42 } }));
}

void TestPageEditMetadata::trimmedBodyIsTheStrippedPage_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("inPlace"); // read from the page itself, not a copy
    const QString comment = PageEditMetadata::comment({ { "ann", 1 } }, { "ann", "2026-01-02T03:04:05.006Z", "{}" });
    QTest::newRow("comment at the end") << QStringLiteral("  <p>a</p>") + comment << true;
    QTest::newRow("white space after the comment") << QStringLiteral("<p>a</p>\n") + comment + QStringLiteral(" \n") << true;
    QTest::newRow("no comment") << QStringLiteral("\n<p>a</p>\n") << true;
    // Cutting this comment out leaves text on both sides, and one view cannot span the gap, so the
    // joined text has to live in a copy.
    QTest::newRow("comment in the middle") << QStringLiteral("<p>a</p>") + comment + QStringLiteral("<p>b</p>") << false;
    QTest::newRow("two comments") << QStringLiteral("<p>a</p>") + comment + comment << false;
    QTest::newRow("damaged comment") << QStringLiteral("<p>a</p><!--ZN_EDIT_META:bm90IGpzb24=-->") << true;
}

// The body a signature covers, read in place where it can be: the same text, authors and stamp
// as stripping and trimming a copy gives.
void TestPageEditMetadata::trimmedBodyIsTheStrippedPage()
{
    QFETCH(QString, page);
    QFETCH(bool, inPlace);
    QList<PageBlockAuthor> strippedAuthors;
    PageVersionStamp strippedStamp;
    const QString stripped = PageEditMetadata::strip(page, &strippedAuthors, &strippedStamp).trimmed();
    // Both outputs start out stale, so a row whose page gives no authors fails unless trimmedBody
    // overwrites them.
    QList<PageBlockAuthor> authors { { "stale", 9 } };
    PageVersionStamp stamp { "stale", "", "" };
    QString copy;
    const QStringView body = PageEditMetadata::trimmedBody(page, &authors, &stamp, &copy);
    QCOMPARE(body.toString(), stripped);
    QCOMPARE(authors, strippedAuthors);
    QCOMPARE(stamp, strippedStamp);
    // In place means that the view's first character lies inside the page's own buffer. An empty
    // body counts as in place, since it has no character to locate.
    QCOMPARE(body.isEmpty() || (body.data() >= page.constData() && body.data() < page.constData() + page.size()),
        inPlace);
}

QTEST_GUILESS_MAIN(TestPageEditMetadata)
#include "tst_pageeditmetadata.moc"
