/*
 * Exercises spell checking from the parsing of word-list lines up to the red underlines in a text
 * document. Before each test function and each data row, init() deletes the saved user dictionary,
 * writes a small word list to a temporary directory and loads it into a new checker; cleanup()
 * drops both. Tests of loading and of the Hunspell dictionary build checkers of their own, so the
 * small list cannot colour their answers. User words are state that crosses checkers: they reach
 * other live checkers and are kept in the file at UserDictionary::standardPath(), which is why
 * init() has to remove it.
 */
#include "ui/pages/spellchecker.h"
#include "ui/pages/spellcheckhighlighter.h"
#include "ui/pages/userdictionary.h"
#include "ui/pages/wordlistfile.h"

#include "zirovatest.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>

#include <memory>

namespace {

// The tests that read this system file skip themselves when it is not installed.
const QString s_debianDictionary = QStringLiteral("/usr/share/hunspell/en_US.dic");

// Writes the lines as UTF-8, one per line, and returns the file's path. If the file cannot be
// opened the path is empty, so a failure shows up in the caller's load. A second call with the
// same name replaces the first file.
QString writeList(const QTemporaryDir& directory, const QString& name, const QStringList& lines)
{
    const QString path = directory.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return QString();
    }
    // The QFile closes when the function returns, so the text is written out before a caller opens
    // the path.
    file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return path;
}

// The ranges the highlighter marked in the document's first block, as "start+length".
QStringList underlined(QTextDocument& document)
{
    QStringList ranges;
    // A syntax highlighter puts its formats on the block's layout, not in the document's own
    // character formats, so this is where its marks can be read.
    for (const QTextLayout::FormatRange& range : document.firstBlock().layout()->formats()) {
        if (range.format.underlineStyle() == QTextCharFormat::WaveUnderline
            && range.format.underlineColor() == QColor(Qt::red)) {
            ranges.append(QStringLiteral("%1+%2").arg(range.start).arg(range.length));
        }
    }
    return ranges;
}

} // namespace

class TestSpellChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void wordListLines_data();
    void wordListLines();
    void checkWordByTheRules_data();
    void checkWordByTheRules();
    void ignoredWordsSkipContractions();
    void suggestionsComeInDiscoveryOrder_data();
    void suggestionsComeInDiscoveryOrder();
    void asynchronousLoadsMergeAndSignal();
    void hunspellKnowsInflectedForms_data();
    void hunspellKnowsInflectedForms();
    void hunspellSuggestsInflectedForms();
    void editorsShareTheUserWords();
    void highlighterMarksOnlyRejectedWords();

private:
    // Declared before the checker, so that it would also be destroyed after it.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<SpellChecker> m_checker;
};

// A failed check here makes Qt Test skip the test function that would have followed.
void TestSpellChecker::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    // This comes before the checker is made, so that words saved by an earlier test are not
    // accepted in this one.
    QFile::remove(UserDictionary::standardPath());
    m_checker = std::make_unique<SpellChecker>();
    // The entries serve particular cases: "do", "is" and "it" carry the contractions, "tea", "ten"
    // and "the" are all one edit from "teh", and "Word/ABC" has a capital and flags to be removed.
    const QString list = writeList(*m_directory, QStringLiteral("en_US.txt"),
        { QStringLiteral("9"), QStringLiteral("hello"), QStringLiteral("do"), QStringLiteral("is"),
            QStringLiteral("it"), QStringLiteral("tea"), QStringLiteral("ten"), QStringLiteral("the"),
            QStringLiteral("Word/ABC") });
    QVERIFY(m_checker->loadDictionary(list));
}

void TestSpellChecker::cleanup()
{
    m_checker.reset();
    m_directory.reset();
}

// The expected entry is the word as it is stored, in lower case. An empty entry means that the
// line holds no word.
void TestSpellChecker::wordListLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("entry");
    QTest::newRow("flags cut") << "Word/ABC"
                               << "word";
    // A slash in first place does not start the flags; cutting there would leave an empty entry.
    QTest::newRow("slash first stays") << "/abc"
                                       << "/abc";
    QTest::newRow("comment") << "#comment"
                             << "";
    QTest::newRow("indented comment") << "  # comment"
                                      << "";
    QTest::newRow("blank") << "   "
                           << "";
    // White space is trimmed from the line but not again after the flags are cut, so "word /x"
    // keeps the space before the slash.
    QTest::newRow("space before flags stays") << "word /x"
                                              << "word ";
    QTest::newRow("carriage return") << "Tea\r"
                                     << "tea";
}

void TestSpellChecker::wordListLines()
{
    QFETCH(QString, line);
    QFETCH(QString, entry);
    QCOMPARE(WordListFile::entryOf(line), entry);
}

// The rows pair a word with the answer expected from checkWord(), given the list written by
// init(). Several are accepted without being listed: the empty string, the single letters "a" and
// "I", and text with a digit or a space.
void TestSpellChecker::checkWordByTheRules_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("a") << "a" << true;
    QTest::newRow("I") << "I" << true;
    QTest::newRow("digit") << "abc1" << true;
    QTest::newRow("space") << "two wrds" << true;
    QTest::newRow("listed, other case") << "Hello" << true;
    QTest::newRow("flags were cut") << "word" << true;
    QTest::newRow("unlisted") << "helo" << false;
    // Only "do" is listed, so "don't" passes by taking off "n't"; "isn't" passes in the same way
    // through "is".
    QTest::newRow("n't on the stem") << "don't" << true;
    QTest::newRow("n't on the base") << "isn't" << true;
    QTest::newRow("'s") << "it's" << true;
    // U+2019 has to count as an apostrophe, or "it's" as typed by many editors would be
    // underlined.
    QTest::newRow("typographic apostrophe") << QString::fromUtf8("it\u2019s") << true;
    // A listed word before the apostrophe is not enough: "it" is in the list, but "x" is no known
    // ending.
    QTest::newRow("unknown suffix") << "it'x" << false;
    QTest::newRow("apostrophe first") << "'tis" << false;
    QTest::newRow("apostrophe last") << "its'" << false;
    QTest::newRow("long suffix") << "rock'n'roll" << false;
}

void TestSpellChecker::checkWordByTheRules()
{
    QFETCH(QString, word);
    QFETCH(bool, accepted);
    QCOMPARE(m_checker->checkWord(word), accepted);
}

// Ignoring a word in one spelling covers its other cases: after "Teh", the spellings "teh" and
// "TEH" pass too.
void TestSpellChecker::ignoredWordsSkipContractions()
{
    QVERIFY(!m_checker->checkWord(QStringLiteral("Teh")));
    m_checker->ignoreWord(QStringLiteral("Teh"));
    for (const char* word : { "teh", "TEH", "Teh" }) {
        QVERIFY2(m_checker->checkWord(QLatin1String(word)), word);
    }
    // An ignored word counts as a whole word only and does not serve as the base of a contraction,
    // unlike the listed "it" in "it's".
    QVERIFY(!m_checker->checkWord(QStringLiteral("teh's")));
    // Ignoring lasts as long as the checker; nothing is written.
    SpellChecker other;
    // This checker has no dictionary, and without one words are rejected. It could accept "teh"
    // only if the ignored word had been shared or saved.
    QVERIFY(!other.checkWord(QStringLiteral("teh")));
}

// The order of the results is part of the contract. For "teh", replacing the last letter gives
// "tea" and "ten", and swapping the last two gives "the"; a maximum of 2 cuts the list after
// "ten".
void TestSpellChecker::suggestionsComeInDiscoveryOrder_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("substitutions before transpositions") << "teh" << 5 << QStringList { "tea", "ten", "the" };
    QTest::newRow("lower-case whatever the case") << "Teh" << 5 << QStringList { "tea", "ten", "the" };
    QTest::newRow("bounded") << "teh" << 2 << QStringList { "tea", "ten" };
    QTest::newRow("nothing asked") << "teh" << 0 << QStringList {};
    // One more "l" turns "helo" into "hello", the one listed word that close.
    QTest::newRow("insertion") << "helo" << 5 << QStringList { "hello" };
    QTest::newRow("empty") << "" << 5 << QStringList {};
}

void TestSpellChecker::suggestionsComeInDiscoveryOrder()
{
    QFETCH(QString, word);
    QFETCH(int, maximum);
    QFETCH(QStringList, expected);
    QCOMPARE(m_checker->suggest(word, maximum), expected);
}

// Loads five files at once and expects one signal for each request, whether it succeeds or not.
// The words of successful loads add up instead of replacing one another.
void TestSpellChecker::asynchronousLoadsMergeAndSignal()
{
    SpellChecker checker;
    QVERIFY(!checker.isLoaded());
    QVERIFY(!checker.checkWord(QStringLiteral("hello")));
    // The spy has to exist before the first request, or an early signal would go uncounted.
    QSignalSpy loaded(&checker, &SpellChecker::dictionaryLoaded);
    const QString first = writeList(*m_directory, QStringLiteral("first.txt"), { QStringLiteral("alpha") });
    const QString second = writeList(*m_directory, QStringLiteral("second.txt"), { QStringLiteral("beta") });
    const QString empty = writeList(*m_directory, QStringLiteral("empty.txt"), { QStringLiteral("# none") });
    checker.loadDictionaryAsync(first);
    checker.loadDictionaryAsync(second);
    // Loading the same file twice still gives a signal of its own, and that signal reports
    // success.
    checker.loadDictionaryAsync(first);
    checker.loadDictionaryAsync(empty);
    checker.loadDictionaryAsync(m_directory->filePath(QStringLiteral("missing.txt")));
    QTRY_COMPARE(loaded.size(), 5);
    int successes = 0;
    for (const QList<QVariant>& signal : std::as_const(loaded)) {
        successes += signal.at(0).toBool() ? 1 : 0;
    }
    // The three successes are "first" twice and "second" once. A list with nothing but a comment
    // counts as a failure, as does a missing file, and neither removes the words already loaded.
    QCOMPARE(successes, 3);
    QVERIFY(checker.isLoaded());
    QVERIFY(checker.checkWord(QStringLiteral("alpha")) && checker.checkWord(QStringLiteral("beta")));
    QVERIFY(!checker.loadDictionary(m_directory->filePath(QStringLiteral("missing.txt"))));
}

// "cities" against "citys" shows that endings follow the spelling rules of the dictionary: a bare
// "s" on "city" is refused.
void TestSpellChecker::hunspellKnowsInflectedForms_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("past tense") << "walked" << true;
    QTest::newRow("plural") << "cities" << true;
    QTest::newRow("capitalised at a sentence start") << "Cities" << true;
    QTest::newRow("proper noun") << "Paris" << true;
    QTest::newRow("contraction") << "didn't" << true;
    QTest::newRow("possessive") << QString::fromUtf8("city\u2019s") << true;
    QTest::newRow("misspelled") << "walkd" << false;
    QTest::newRow("wrong plural") << "citys" << false;
    QTest::newRow("letters") << "qzxv" << false;
}

void TestSpellChecker::hunspellKnowsInflectedForms()
{
    // The check runs for each data row, so without the dictionary every row is reported as
    // skipped.
    if (!QFile::exists(s_debianDictionary)) {
        QSKIP("Debian's en_US Hunspell dictionary is not installed (hunspell-en-us)");
    }
    QFETCH(QString, word);
    QFETCH(bool, accepted);
    SpellChecker checker;
    QSignalSpy loaded(&checker, &SpellChecker::dictionaryLoaded);
    checker.loadDictionaryAsync(s_debianDictionary);
    QTRY_COMPARE(loaded.size(), 1);
    // Without this check the rows that expect a rejection would pass on a checker whose load had
    // failed.
    QVERIFY(loaded.first().at(0).toBool());
    QCOMPARE(checker.checkWord(word), accepted);
}

void TestSpellChecker::hunspellSuggestsInflectedForms()
{
    if (!QFile::exists(s_debianDictionary)) {
        QSKIP("Debian's en_US Hunspell dictionary is not installed (hunspell-en-us)");
    }
    SpellChecker checker;
    QVERIFY(checker.loadDictionary(s_debianDictionary));
    // The test looks for one word among the suggestions, since the rest depends on the installed
    // dictionary.
    QVERIFY(checker.suggest(QStringLiteral("walkd"), 5).contains(QStringLiteral("walked")));
    QVERIFY(checker.suggest(QStringLiteral("citiez"), 10).contains(QStringLiteral("cities")));
    // A user word is accepted, never suggested.
    checker.addToUserDictionary(QStringLiteral("zirova"));
    QVERIFY(checker.checkWord(QStringLiteral("Zirova")));
    // "zirov" is one letter short of "zirova", so the word would turn up here if user words were
    // candidates.
    QVERIFY(!checker.suggest(QStringLiteral("zirov"), 5).contains(QStringLiteral("zirova")));
}

void TestSpellChecker::editorsShareTheUserWords()
{
    // The second checker loads no dictionary, so what it accepts below comes from the user words.
    auto second = std::make_unique<SpellChecker>();
    // An answer the first checker gave stops counting once the other editor adds the word.
    QVERIFY(!m_checker->checkWord(QStringLiteral("Blorp")));
    second->addToUserDictionary(QStringLiteral("blorp"));
    QVERIFY(m_checker->checkWord(QStringLiteral("Blorp")));
    m_checker->addToUserDictionary(QStringLiteral("Foo"));
    // Both words are known by now, one of them in another case. Adding them again must not add
    // lines, as the comparison with the file shows.
    second->addToUserDictionary(QStringLiteral("blorp"));
    second->addToUserDictionary(QStringLiteral("foo"));
    for (SpellChecker* checker : { m_checker.get(), second.get() }) {
        QVERIFY(checker->checkWord(QStringLiteral("foo")) && checker->checkWord(QStringLiteral("Blorp")));
    }
    // Another process wrote a word meanwhile: the next addition keeps it.
    UserDictionary elsewhere(UserDictionary::standardPath());
    QVERIFY(elsewhere.add(QStringLiteral("quux")));
    // The file has to be merged with what is on disk: writing just the words this checker knew
    // would lose "quux".
    m_checker->addToUserDictionary(QStringLiteral("zorp"));

    QFile file(UserDictionary::standardPath());
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Sorted because the order of the lines in the file is not what is tested.
    lines.sort();
    QCOMPARE(lines, QStringList({ "blorp", "foo", "quux", "zorp" }));
    // A later editor reads them back.
    m_checker.reset();
    second.reset();
    SpellChecker later;
    QVERIFY(later.checkWord(QStringLiteral("quux")) && later.checkWord(QStringLiteral("blorp")));
}

void TestSpellChecker::highlighterMarksOnlyRejectedWords()
{
    QTextDocument document;
    document.setPlainText(QStringLiteral("Hello helo, it's 42 teh"));
    // A checker with nothing loaded rejects ordinary words, so the highlighter has to stay idle
    // until there is a dictionary; otherwise the whole text would be underlined.
    SpellChecker empty;
    auto* idle = new SpellCheckHighlighter(&document, &empty);
    idle->rehighlight();
    QVERIFY(underlined(document).isEmpty());
    // Removed first, so that a single highlighter works on the document from here on.
    delete idle;

    auto* highlighter = new SpellCheckHighlighter(&document, m_checker.get());
    // The first pass runs from the event loop, as it does in an editor.
    QCoreApplication::processEvents();
    // "helo" starts at 6 and has 4 letters, "teh" starts at 20 and has 3. "Hello", "it's" and "42"
    // are accepted and stay unmarked, and the comma at 10 is not part of the word.
    QCOMPARE(underlined(document), QStringList({ "6+4", "20+3" }));
    // Switching off clears the marks at once, without a turn of the event loop.
    highlighter->setEnabled(false);
    QVERIFY(underlined(document).isEmpty());
    highlighter->setEnabled(true);
    m_checker->ignoreWord(QStringLiteral("teh"));
    highlighter->rehighlight();
    QCOMPARE(underlined(document), QStringList({ "6+4" }));
    // The underline is all that changes.
    const QTextLayout::FormatRange range = document.firstBlock().layout()->formats().first();
    QVERIFY(!range.format.hasProperty(QTextFormat::ForegroundBrush));
    QVERIFY(!range.format.hasProperty(QTextFormat::FontWeight));
}

ZIROVA_TEST_GUI_MAIN(TestSpellChecker)
#include "tst_spellchecker.moc"
