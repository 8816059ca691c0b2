#pragma once

#include <QString>

#include <memory>

class Hunspell;

// A Hunspell dictionary (a ".dic" file with its ".aff" beside it) read by libhunspell, which
// knows the affix rules, so inflected forms ("walked", "cities") count as words. Not safe for
// use from two threads at once: it is built on a worker and then used on one thread only.
class HunspellDictionary
{
public:
    ~HunspellDictionary();
    HunspellDictionary(const HunspellDictionary&) = delete;
    HunspellDictionary& operator=(const HunspellDictionary&) = delete;

    // The ".aff" file that belongs to a ".dic" file, or empty when there is none.
    static QString affixFileFor(const QString& dictionaryPath);
    // Null when the pair cannot be read.
    static std::unique_ptr<HunspellDictionary> open(const QString& dictionaryPath);

    // Whether the word, as written, is correct by the dictionary and its rules.
    bool spell(const QString& word) const;
    // The number of stems the ".dic" file announces on its first line.
    int stemCount() const { return m_stemCount; }

private:
    HunspellDictionary(std::unique_ptr<Hunspell> hunspell, bool utf8, int stemCount);
    std::string encoded(const QString& word) const;

    std::unique_ptr<Hunspell> m_hunspell;
    bool m_utf8 = true;
    int m_stemCount = 0;
};
