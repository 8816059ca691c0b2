#include "ui/content/pagefilesnoticetext.h"

#include "ui/content/attachmentdownloadwidget.h"

namespace {

QString size(qint64 bytes)
{
    return AttachmentDownloadWidget::formatBytes(bytes);
}

} // namespace

QString PageFilesNoticeText::headline(const PageFilesNotice& notice)
{
    switch (notice.kind) {
    case PageFilesNotice::AwaitingConsent:
        return tr("Attachments not fetched yet");
    case PageFilesNotice::Refused:
        return tr("Attachments not fetched");
    case PageFilesNotice::Evicted:
        return tr("Attachments removed from your cache");
    case PageFilesNotice::None:
        break;
    }
    return tr("Downloading attachments…");
}

QString PageFilesNoticeText::explanation(const PageFilesNotice& notice)
{
    switch (notice.kind) {
    case PageFilesNotice::None:
        return QString();
    case PageFilesNotice::AwaitingConsent:
        return tr("This page's files are fetched only if you keep the page in your cache. Answer Yes to the "
                  "question \"Cache Page?\" to fetch them.");
    case PageFilesNotice::Refused:
        return tr("You chose not to keep this page in your cache, so its files were not fetched. To fetch them, "
                  "open the page again and answer Yes, or choose another download policy in Settings.");
    case PageFilesNotice::Evicted:
        return tr("This page was removed from your cache, with its files, to keep the cache within its limit of "
                  "%1. To fetch the files again, open the page again; to keep more pages, raise the cache limit "
                  "in Settings.")
            .arg(size(notice.limitBytes));
    }
    return QString();
}

QString PageFilesNoticeText::videoStatus(const PageFilesNotice& notice)
{
    switch (notice.kind) {
    case PageFilesNotice::AwaitingConsent:
        return tr("Not fetched yet: the video is fetched if you keep this page in your cache.");
    case PageFilesNotice::Refused:
        return tr("Not fetched: you chose not to keep this page. Open it again and answer Yes to fetch the "
                  "video.");
    case PageFilesNotice::Evicted:
        return tr("Removed from your cache to keep it within its limit. Open the page again to fetch the video.");
    case PageFilesNotice::None:
        break;
    }
    return QString();
}
