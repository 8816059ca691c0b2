/*
 * Holds the user's words in memory and writes the full set back on each addition. Readers compare
 * revision() to learn that the set has changed.
 */
#include "ui/pages/userdictionary.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <map>

UserDictionary::UserDictionary(const QString& path)
    : m_path(path)
    , m_words(readFile(path))
{
    qDebug() << "[SpellChecker] Loaded" << m_words.size() << "user dictionary words";
}

QString UserDictionary::standardPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return folder + QStringLiteral("/user_dictionary.txt");
}

std::shared_ptr<UserDictionary> UserDictionary::shared()
{
    // One per file, alive while an editor holds it; the next editor reads the file again.
    static std::map<QString, std::weak_ptr<UserDictionary>> instances;
    // The path is the key, so another data location gets an instance of its own.
    const QString path = standardPath();
    std::shared_ptr<UserDictionary> dictionary = instances[path].lock();
    if (!dictionary) {
        dictionary = std::make_shared<UserDictionary>(path);
        instances[path] = dictionary;
    }
    return dictionary;
}

QSet<QString> UserDictionary::readFile(const QString& path)
{
    QSet<QString> words;
    QFile file(path);
    // A file that cannot be opened, such as one not yet created, counts as an empty list.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return words;
    }
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        const QString word = line.trimmed().toLower();
        if (!word.isEmpty()) {
            words.insert(word);
        }
    }
    return words;
}

bool UserDictionary::add(const QString& word)
{
    const QString lower = word.trimmed().toLower();
    // An inner line break would be read back as two words.
    if (lower.isEmpty() || lower.contains(QLatin1Char('\n'))) {
        return false;
    }
    m_words.unite(readFile(m_path));
    m_words.insert(lower);
    // Raised before saving, because the set in memory has changed even if the write fails.
    ++m_revision;
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream stream(&file);
    for (const QString& entry : std::as_const(m_words)) {
        stream << entry << '\n';
    }
    // Text still in the stream's buffer would miss the commit. Until commit succeeds, the old file
    // stays in place.
    stream.flush();
    return file.commit();
}
