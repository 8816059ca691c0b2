/*
 * Keeps QTextBrowser from navigating or fetching by itself, and turns clicks on page links into a
 * signal.
 */
#include "ui/pages/sharedpageview.h"

#include <QUrl>

SharedPageView::SharedPageView(QWidget* parent)
    : QTextBrowser(parent)
{
    // anchorClicked is still emitted with this off; only the browser's own navigation stops.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        const QString href = url.toString();
        if (!href.startsWith(QLatin1String("zirova-page:"))) {
            return;
        }
        QString code = href.mid(12);
        if (code.startsWith(QLatin1String("//"))) {
            code = code.mid(2);
        }
        if (!code.isEmpty()) {
            Q_EMIT pageLinkClicked(code);
        }
    });
}

QVariant SharedPageView::loadResource(int type, const QUrl& name)
{
    if (type == QTextDocument::ImageResource && name.scheme() == QLatin1String("data")) {
        return QTextBrowser::loadResource(type, name);
    }
    // Style sheets, documents and images of other schemes end here, with an invalid variant.
    return QVariant();
}
