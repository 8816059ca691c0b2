#pragma once

class QTranslator;

// The English forms of every text that counts something: the program's own texts say
// "%n page(s)", and without a translation Qt would show "1 page(s)". The forms are built into
// this library and installed as soon as an application object exists, before any other
// translation, so a language without its own forms still reads "1 page" / "2 pages".
class EnglishPlurals
{
public:
    // The installed translator, or null when its forms could not be loaded.
    static QTranslator* translator();
};
