/*
 * Picks the translated words for a page's files notice: a headline, an explanation and the text
 * for a video's place. Each of the three methods is a switch over the notice's kind, keeps no
 * state and can be called in any order. Kinds that have nothing to report leave their switch and
 * reach the method's last return. The byte counts in the notice are read only by the explanations,
 * which format them through the download widget.
 */
#include "ui/content/pagefilesnoticetext.h"

#include "ui/content/attachmentdownloadwidget.h"

namespace {

// Going through the download widget's own formatter keeps sizes in these sentences written the
// same way as on that widget.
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
    // Both kinds end with the files not fetched, so they share a headline; explanation() tells the
    // two causes apart.
    case PageFilesNotice::Refused:
    case PageFilesNotice::DoesNotFit:
        return tr("Attachments not fetched");
    case PageFilesNotice::Evicted:
        return tr("Attachments removed from your cache");
    // Neither kind stopped the files from coming, so both take the downloading headline after the
    // switch.
    case PageFilesNotice::None:
    case PageFilesNotice::ShownNotKept:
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
    case PageFilesNotice::DoesNotFit:
        // With no favourites counted, the page alone is over the limit, so the advice to
        // unfavourite pages is left out. With 0 favourite bytes only the page size and the limit
        // are named.
        if (notice.favoriteBytes <= 0) {
            return tr("This page and its files (%1) are more than your cache limit of %2, so its files were not "
                      "fetched. To fetch them, raise the cache limit in Settings, then open the page again.")
                .arg(size(notice.pageBytes), size(notice.limitBytes));
        }
        // Here %1 is the page, %2 the favourites and %3 the limit. The arg() call with several
        // strings fills all places in one pass, so text inside one value is not taken for a place
        // marker; translations may reorder the markers.
        return tr("This page and its files (%1) do not fit in your cache beside your favourite pages (%2 of the "
                  "%3 limit), so its files were not fetched. To fetch them, raise the cache limit in Settings or "
                  "unfavourite pages you no longer need, then open the page again.")
            .arg(size(notice.pageBytes), size(notice.favoriteBytes), size(notice.limitBytes));
    case PageFilesNotice::ShownNotKept:
        // The same split as for DoesNotFit, but these sentences speak of keeping the page, not of
        // fetching its files.
        if (notice.favoriteBytes <= 0) {
            return tr("This page is shown here but not kept in your cache: with its files (%1) it is more than "
                      "your cache limit of %2. To keep pages like it, raise the cache limit in Settings.")
                .arg(size(notice.pageBytes), size(notice.limitBytes));
        }
        return tr("This page is shown here but not kept in your cache: with its files (%1) it does not fit "
                  "beside your favourite pages (%2 of the %3 limit). To keep it, raise the cache limit in "
                  "Settings or unfavourite pages you no longer need, then open the page again.")
            .arg(size(notice.pageBytes), size(notice.favoriteBytes), size(notice.limitBytes));
    case PageFilesNotice::Evicted:
        return tr("This page was removed from your cache, with its files, to keep the cache within its limit of "
                  "%1. To fetch the files again, open the page again; to keep more pages, raise the cache limit "
                  "in Settings.")
            .arg(size(notice.limitBytes));
    }
    return QString();
}

// An empty result means the notice gives no reason for a missing video, so only the four kinds
// that hold files back have a sentence here.
QString PageFilesNoticeText::videoStatus(const PageFilesNotice& notice)
{
    switch (notice.kind) {
    case PageFilesNotice::AwaitingConsent:
        return tr("Not fetched yet: the video is fetched if you keep this page in your cache.");
    case PageFilesNotice::Refused:
        return tr("Not fetched: you chose not to keep this page. Open it again and answer Yes to fetch the "
                  "video.");
    case PageFilesNotice::DoesNotFit:
        return tr("Not fetched: this page does not fit in your cache. Raise the cache limit in Settings, then "
                  "open the page again.");
    case PageFilesNotice::Evicted:
        return tr("Removed from your cache to keep it within its limit. Open the page again to fetch the video.");
    case PageFilesNotice::None:
    case PageFilesNotice::ShownNotKept:
        break;
    }
    return QString();
}
