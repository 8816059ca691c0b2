/*
 * Pairs a ".dic" file with its ".aff" file, loads both into libhunspell and checks words in the
 * dictionary's own encoding. open() is the way to get an object, and the encoding it reads decides
 * how spell() passes on each word.
 */
#include "ui/pages/hunspelldictionary.h"

#include <QFile>
#include <QFileInfo>

#include <hunspell.hxx>

HunspellDictionary::HunspellDictionary(std::unique_ptr<Hunspell> hunspell, bool utf8, int stemCount)
    : m_hunspell(std::move(hunspell))
    , m_utf8(utf8)
    , m_stemCount(stemCount)
{ }

// Defined here because the header only declares Hunspell, and unique_ptr needs the full type to
// delete it.
HunspellDictionary::~HunspellDictionary() = default;

QString HunspellDictionary::affixFileFor(const QString& dictionaryPath)
{
    if (!dictionaryPath.endsWith(QLatin1String(".dic"))) {
        return QString();
    }
    // "en.dic" loses its last four characters and becomes "en.aff" in the same folder.
    const QString affix = dictionaryPath.chopped(4) + QStringLiteral(".aff");
    return QFileInfo(affix).isFile() ? affix : QString();
}

std::unique_ptr<HunspellDictionary> HunspellDictionary::open(const QString& dictionaryPath)
{
    const QString affix = affixFileFor(dictionaryPath);
    QFile dictionary(dictionaryPath);
    if (affix.isEmpty() || !dictionary.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    // A first line that is not a number gives 0.
    const int stemCount = dictionary.readLine(64).trimmed().toInt();
    dictionary.close();
    // libhunspell takes native paths and reports no error: a pair it cannot use gives a
    // dictionary that accepts nothing, which the stem count of the file exposes.
    auto hunspell = std::make_unique<Hunspell>(
        QFile::encodeName(affix).constData(), QFile::encodeName(dictionaryPath).constData());
    const bool utf8 = QByteArray::fromStdString(hunspell->get_dict_encoding()).toUpper() == "UTF-8";
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<HunspellDictionary>(new HunspellDictionary(std::move(hunspell), utf8, stemCount));
}

std::string HunspellDictionary::encoded(const QString& word) const
{
    return (m_utf8 ? word.toUtf8() : word.toLatin1()).toStdString();
}

bool HunspellDictionary::spell(const QString& word) const
{
    // A word with letters outside Latin-1 does not survive the round trip and counts as misspelt,
    // rather than being looked up in a damaged form.
    if (word.isEmpty() || (!m_utf8 && QString::fromLatin1(word.toLatin1()) != word)) {
        return false;
    }
    return m_hunspell->spell(encoded(word));
}
