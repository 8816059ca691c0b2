#pragma once

#include <QtGlobal>

// What the windows showing another user's page tell the user about its files besides their
// progress: why they are not fetched, or that the page is shown without being kept. The
// content cache decides it as it files the page; sizes are in bytes.
struct PageFilesNotice
{
    enum Kind {
        None, // the files are fetched as usual
        AwaitingConsent, // fetched only once the user agrees to keep the page
        Refused, // the user chose not to keep the page: not fetched
        DoesNotFit, // with its files the page does not fit beside the favourites: not fetched
        ShownNotKept, // fetched to be shown, but the page does not fit and is not kept
        Evicted, // the size limit removed the page from the cache, with its files
    };

    Kind kind = None;
    qint64 pageBytes = 0; // the page with its files, as announced
    qint64 favoriteBytes = 0; // what the favourite pages, which are never evicted, take
    qint64 limitBytes = 0;

    // The files are not fetched for this notice's reason.
    bool withholdsFiles() const { return kind == AwaitingConsent || kind == Refused || kind == DoesNotFit; }
};
