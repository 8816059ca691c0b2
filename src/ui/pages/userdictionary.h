#pragma once

#include <QSet>
#include <QString>

#include <memory>

// The words the user added to spell checking, one lower-case word per line in
// "user_dictionary.txt" of the application-data location. Every editor of the process shares
// one instance, and each addition merges with what the file holds before it is rewritten
// (atomically), so words added in two editors, or two processes, are all kept.
// GUI thread only.
class UserDictionary
{
public:
    explicit UserDictionary(const QString& path);

    // The instance for the standard file, shared while anybody holds it.
    static std::shared_ptr<UserDictionary> shared();
    static QString standardPath();

    QString path() const { return m_path; }
    bool contains(const QString& lowerCaseWord) const { return m_words.contains(lowerCaseWord); }
    QSet<QString> words() const { return m_words; }
    // Adds the lower-cased word and rewrites the file; false when the file could not be
    // written (the word still counts for this process).
    bool add(const QString& word);
    // Grows with every change of the words, so callers can tell a cached answer is stale.
    quint64 revision() const { return m_revision; }

private:
    static QSet<QString> readFile(const QString& path);

    QString m_path;
    QSet<QString> m_words;
    quint64 m_revision = 0;
};
