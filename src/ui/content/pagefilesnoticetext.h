#pragma once

#include "content/pagefilesnotice.h"

#include <QCoreApplication>
#include <QString>

// The words the windows showing a page use for its files notice: the download panel's
// headline and explanation, and the text that stands in a video's place.
class PageFilesNoticeText
{
    Q_DECLARE_TR_FUNCTIONS(PageFilesNoticeText)

public:
    // "Downloading attachments…" while the files come, else what became of them.
    static QString headline(const PageFilesNotice& notice);
    // What happened and what to do about it, in sentences; empty when there is nothing to say.
    static QString explanation(const PageFilesNotice& notice);
    // In a video's place while its file is not there; empty while it is being fetched.
    static QString videoStatus(const PageFilesNotice& notice);
};
