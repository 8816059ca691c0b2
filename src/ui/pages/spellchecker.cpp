/*
 * Loads word lists and answers whether a word is known, with a cache in front. Both loaders go
 * through readMainList, which builds a separate MainList without touching any member, and
 * takeMainList, which merges it and empties the cache. checkWord looks in m_verdicts first and
 * falls back on judgeWord, which consults the ignored words, the user's words and the main list.
 * Whatever changes one of these must also empty m_verdicts, or old answers live on.
 */
#include "ui/pages/spellchecker.h"

#include "ui/pages/hunspelldictionary.h"
#include "ui/pages/userdictionary.h"
#include "ui/pages/wordlistfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QtConcurrent>

namespace {

const QChar s_apostrophe(0x0027);
const QChar s_rightQuote(0x2019);

// The word with typographic apostrophes made plain, split at its first apostrophe; false
// when it has none inside (none at all, or only at either end).
bool splitContraction(const QString& word, QString* base, QString* suffix)
{
    QString plain = word;
    plain.replace(s_rightQuote, s_apostrophe);
    // Only the first apostrophe splits: "o'clock's" gives "o" and "clock's", which is no known
    // suffix. "'tis" and "dogs'" are not split at all.
    const qsizetype at = plain.indexOf(s_apostrophe);
    if (at <= 0 || at == plain.size() - 1) {
        return false;
    }
    *base = plain.left(at);
    *suffix = plain.mid(at + 1);
    return true;
}

} // namespace

const char* const SpellChecker::SystemDictionaryFolderKey = "SpellCheck/systemDictionaryFolder";
const char* const SpellChecker::DefaultSystemDictionaryFolder = "/usr/share/hunspell";

SpellChecker::SpellChecker(QObject* parent)
    : QObject(parent)
    , m_userDictionary(UserDictionary::shared())
{ }

SpellChecker::~SpellChecker() = default;

QStringList SpellChecker::dictionarySearchPaths()
{
    const QString program = QCoreApplication::applicationDirPath();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString system
        = QSettings()
              .value(QLatin1String(SystemDictionaryFolderKey), QLatin1String(DefaultSystemDictionaryFolder))
              .toString();
    // Within a folder the Hunspell file comes before the plain list. The setting is read on each
    // call, so a changed folder counts from the next search.
    return { program + QStringLiteral("/dictionaries/en_US.dic"),
        program + QStringLiteral("/dictionaries/en_US.txt"), data + QStringLiteral("/dictionaries/en_US.dic"),
        data + QStringLiteral("/dictionaries/en_US.txt"), system + QStringLiteral("/en_US.dic") };
}

QString SpellChecker::findDictionary()
{
    for (const QString& path : dictionarySearchPaths()) {
        if (QFile::exists(path)) {
            return path;
        }
    }
    return QString();
}

// ---- loading ----

SpellChecker::MainList SpellChecker::readMainList(const QString& path)
{
    MainList list;
    // The presence of an affix file decides the format. A pair that fails to open gives zero
    // words; it is not retried as a plain list.
    if (!HunspellDictionary::affixFileFor(path).isEmpty()) {
        list.hunspell = HunspellDictionary::open(path);
        list.wordCount = list.hunspell ? list.hunspell->stemCount() : 0;
        // An empty dictionary must not be passed on: takeMainList would install it in place of a
        // working one, and isLoaded would then be true.
        if (list.wordCount <= 0) {
            list.hunspell.reset();
        }
        return list;
    }
    WordListFile::read(path, &list.words, &list.wordCount);
    return list;
}

// Plain words add to those already held, while a Hunspell dictionary replaces the previous one. A
// list without Hunspell leaves the present one in place.
void SpellChecker::takeMainList(MainList list)
{
    if (list.hunspell) {
        m_hunspell = std::move(list.hunspell);
    }
    m_dictionary.unite(list.words);
    m_verdicts.clear();
}

void SpellChecker::loadDictionaryAsync(const QString& path)
{
    qDebug() << "[SpellChecker] Starting async dictionary load from" << path;
    auto* watcher = new QFutureWatcher<MainList>(this);
    // Connected before setFuture, so that a read that ends quickly is not missed. The watcher is a
    // child of this checker and goes with it if the checker is destroyed first.
    connect(watcher, &QFutureWatcher<MainList>::finished, this, [this, watcher, path] {
        MainList list = watcher->result();
        watcher->deleteLater();
        // A load without words returns before takeMainList, so the lists and the cache stay as
        // they were.
        if (list.wordCount <= 0) {
            qWarning() << "[SpellChecker] Async dictionary load produced no words:" << path;
            Q_EMIT dictionaryLoaded(false);
            return;
        }
        qDebug() << "[SpellChecker] Async loaded" << list.wordCount << "words from" << path;
        takeMainList(std::move(list));
        Q_EMIT dictionaryLoaded(true);
    });
    // The worker runs a static function on its own copy of the path, so it shares no state with
    // the checker.
    watcher->setFuture(QtConcurrent::run(&SpellChecker::readMainList, path));
}

bool SpellChecker::loadDictionary(const QString& path)
{
    if (!QFile::exists(path)) {
        qWarning() << "[SpellChecker] Could not open dictionary:" << path;
        return false;
    }
    MainList list = readMainList(path);
    const int count = list.wordCount;
    takeMainList(std::move(list));
    qDebug() << "[SpellChecker] Loaded" << count << "words from" << path;
    return count > 0;
}

bool SpellChecker::isLoaded() const
{
    return m_hunspell || !m_dictionary.isEmpty();
}

// ---- checking ----

bool SpellChecker::inMainList(const QString& lowerCase, const QString& asWritten) const
{
    // While a Hunspell dictionary is held it alone answers, and m_dictionary is not consulted. The
    // written form goes first because a name may be listed only with its capital; the lower-case
    // retry accepts "hELLO" when "hello" is known.
    if (m_hunspell) {
        return m_hunspell->spell(asWritten) || (asWritten != lowerCase && m_hunspell->spell(lowerCase));
    }
    return m_dictionary.contains(lowerCase);
}

bool SpellChecker::inMainOrUserList(const QString& lowerCase, const QString& asWritten) const
{
    return inMainList(lowerCase, asWritten) || m_userDictionary->contains(lowerCase);
}

// Const, yet it writes the mutable cache, so calls must not overlap between threads. The key is
// the word as written, because letter case can change a Hunspell answer.
bool SpellChecker::checkWord(const QString& word) const
{
    // The user dictionary is shared, so another checker may have added a word; the revision is the
    // only sign of that here.
    if (m_verdictsUserRevision != m_userDictionary->revision()) {
        m_verdicts.clear();
        m_verdictsUserRevision = m_userDictionary->revision();
    }
    const auto known = m_verdicts.constFind(word);
    if (known != m_verdicts.constEnd()) {
        return *known;
    }
    // Bounded: a huge page of distinct words does not grow it without end.
    if (m_verdicts.size() >= 200000) {
        m_verdicts.clear();
    }
    const bool verdict = judgeWord(word);
    m_verdicts.insert(word, verdict);
    return verdict;
}

bool SpellChecker::judgeWord(const QString& word) const
{
    static const QRegularExpression digitCheck(QStringLiteral("\\d"));
    static const QSet<QString> contractionSuffixes
        = { QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("re"), QStringLiteral("ve"),
              QStringLiteral("ll"), QStringLiteral("d"), QStringLiteral("m") };
    if (word.isEmpty()) {
        return true;
    }
    const QString w = word.toLower();
    if (w.size() < 2 || w.contains(digitCheck) || w.contains(QLatin1Char(' '))) {
        return true;
    }
    if (m_ignoredWords.contains(w) || m_userDictionary->contains(w) || inMainList(w, word)) {
        return true;
    }
    QString base;
    QString suffix;
    QString writtenBase;
    QString writtenSuffix;
    if (!splitContraction(w, &base, &suffix)) {
        return false;
    }
    // The letter case of the base as written, for a Hunspell list ("I'm", "John's").
    if (!splitContraction(word, &writtenBase, &writtenSuffix) || writtenBase.toLower() != base) {
        writtenBase = base;
    }
    if (contractionSuffixes.contains(suffix) && inMainOrUserList(base, writtenBase)) {
        return true;
    }
    // "isn't" splits into "isn" and "t"; when "isn" is unknown, dropping the n leaves "is", which
    // is looked up instead.
    if (suffix == QLatin1String("t") && base.endsWith(QLatin1Char('n'))) {
        return inMainOrUserList(base.chopped(1), writtenBase.chopped(1))
            || inMainOrUserList(base, writtenBase);
    }
    return false;
}

// Tries every single edit until the list is full. A word of five letters a to z makes 5 deletions,
// 125 substitutions, 156 insertions and 4 swaps, up to 290 lookups. As swaps come last, a small
// maximum may be filled before "teh" reaches "the".
QStringList SpellChecker::suggest(const QString& word, int maxSuggestions) const
{
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    QStringList suggestions;
    if (word.isEmpty() || maxSuggestions <= 0) {
        return suggestions;
    }
    const QString w = word.toLower();
    const qsizetype n = w.size();
    // True once the list is full, so generation stops there.
    const auto offer = [&](const QString& candidate) {
        // Different edits can give the same word: removing either a from "aab" leaves "ab".
        if (!suggestions.contains(candidate) && inMainList(candidate, candidate)) {
            suggestions.append(candidate);
        }
        return suggestions.size() >= maxSuggestions;
    };
    for (qsizetype i = 0; i < n; ++i) {
        if (offer(QString(w).remove(i, 1))) {
            return suggestions;
        }
    }
    for (qsizetype i = 0; i < n; ++i) {
        for (const QChar letter : alphabet) {
            // Putting back the same letter would offer the word itself.
            if (letter != w.at(i)) {
                QString candidate = w;
                candidate[i] = letter;
                if (offer(candidate)) {
                    return suggestions;
                }
            }
        }
    }
    for (qsizetype i = 0; i <= n; ++i) {
        for (const QChar letter : alphabet) {
            if (offer(QString(w).insert(i, letter))) {
                return suggestions;
            }
        }
    }
    for (qsizetype i = 0; i + 1 < n; ++i) {
        QString candidate = w;
        std::swap(candidate[i], candidate[i + 1]);
        if (offer(candidate)) {
            return suggestions;
        }
    }
    return suggestions;
}

void SpellChecker::addToUserDictionary(const QString& word)
{
    m_userDictionary->add(word);
    m_verdicts.clear();
}

void SpellChecker::ignoreWord(const QString& word)
{
    m_ignoredWords.insert(word.toLower());
    // Ignored words have no revision of their own, so checkWord would not notice the change
    // without this.
    m_verdicts.clear();
}
