#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class HunspellDictionary;
class UserDictionary;

// Decides whether a word is spelled correctly and offers the words one edit away from it.
// The main list is either a plain word list or a Hunspell pair (".dic" with its ".aff"),
// which libhunspell reads with its affix rules so inflected forms count; the user's own words
// are shared by every editor (UserDictionary); ignored words last as long as this checker.
//
// A word is accepted when it is short (one letter), holds a digit or a space, is ignored, is
// the user's or is in the main list; failing that, a contraction ("don't", "it's") is accepted
// when its base is the user's or in the main list.
class SpellChecker : public QObject
{
    Q_OBJECT

public:
    // The settings key of the folder of the system's Hunspell dictionaries.
    static const char* const SystemDictionaryFolderKey;
    static const char* const DefaultSystemDictionaryFolder;

    explicit SpellChecker(QObject* parent = nullptr);
    ~SpellChecker() override;

    // Where an editor looks for its main list, in order: beside the program, in the
    // application-data location, then the system's dictionary folder (a setting).
    static QStringList dictionarySearchPaths();
    // The first of them that exists, or empty.
    static QString findDictionary();

    // Reads the list on a worker of the global thread pool and takes it in on this object's
    // thread; dictionaryLoaded tells how it went.
    void loadDictionaryAsync(const QString& path);
    // Reads the list on the calling thread; true when it gave any word.
    bool loadDictionary(const QString& path);
    bool isLoaded() const;

    bool checkWord(const QString& word) const;
    // Main-list words one deletion, substitution, insertion or transposition away, in that
    // order of discovery, lower-case, at most maxSuggestions of them.
    QStringList suggest(const QString& word, int maxSuggestions) const;

    void addToUserDictionary(const QString& word);
    void ignoreWord(const QString& word);

Q_SIGNALS:
    void dictionaryLoaded(bool success);

private:
    struct MainList
    {
        QSet<QString> words;
        std::shared_ptr<HunspellDictionary> hunspell;
        int wordCount = 0;
    };
    static MainList readMainList(const QString& path);
    void takeMainList(MainList list);
    // asWritten is the word with the writer's letter case, for a Hunspell list.
    bool inMainList(const QString& lowerCase, const QString& asWritten) const;
    bool inMainOrUserList(const QString& lowerCase, const QString& asWritten) const;
    // checkWord's rules, without the cache.
    bool judgeWord(const QString& word) const;

    QSet<QString> m_dictionary;
    std::shared_ptr<HunspellDictionary> m_hunspell;
    std::shared_ptr<UserDictionary> m_userDictionary;
    QSet<QString> m_ignoredWords;
    // Answers already given, by word as written: a page repeats its words, and a Hunspell
    // lookup costs far more than a hash. Emptied whenever any list changes.
    mutable QHash<QString, bool> m_verdicts;
    mutable quint64 m_verdictsUserRevision = 0;
};
