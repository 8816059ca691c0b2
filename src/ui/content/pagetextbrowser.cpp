/*
 * Shows one piece of page HTML in a text browser that decides by itself which resources may load
 * and reports link activations instead of following them. Its own document class sends each load
 * request back to the browser's loadResource(), which answers from program resources, embedded
 * base64 pictures or a transparent pixel. A mouse press stores the href under the pointer, and the
 * anchorClicked handler uses it up. After the content or the width changes, fitHeight() must run
 * again, since the height is fixed.
 */
#include "ui/content/pagetextbrowser.h"

#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>

namespace {

// Only the width is capped and the height follows in proportion: 1200 x 800 becomes 600 x 400,
// while 600 or narrower stays as it is.
QImage scaledForPage(const QImage& image)
{
    return image.width() > PageTextBrowser::MaximumImageWidth
        ? image.scaledToWidth(PageTextBrowser::MaximumImageWidth, Qt::SmoothTransformation)
        : image;
}

// A document that loads what its browser allows and nothing else: a plain document falls
// back to reading local files by itself when its browser declines.
class RestrictedDocument : public QTextDocument
{
public:
    explicit RestrictedDocument(PageTextBrowser* browser)
        : QTextDocument(browser)
        , m_browser(browser)
    { }

protected:
    QVariant loadResource(int type, const QUrl& name) override { return m_browser->loadResource(type, name); }

private:
    PageTextBrowser* m_browser;
};

} // namespace

PageTextBrowser::PageTextBrowser(QWidget* parent)
    : QTextBrowser(parent)
{
    setDocument(new RestrictedDocument(this));
    setReadOnly(true);
    // With this off the browser does not navigate on a click, yet anchorClicked is still emitted.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // The href as written in the HTML is preferred to the parsed QUrl, which may spell it
        // differently. A keyboard activation has no press behind it, so the href under the text
        // cursor is tried next and the URL last.
        QString href = m_pressedHref;
        m_pressedHref.clear();
        if (href.isEmpty()) {
            href = textCursor().charFormat().anchorHref();
        }
        if (href.isEmpty()) {
            href = url.toString();
        }
        Q_EMIT anchorActivated(href);
    });
}

void PageTextBrowser::mousePressEvent(QMouseEvent* event)
{
    m_pressedHref = anchorAt(event->position().toPoint());
    QTextBrowser::mousePressEvent(event);
}

QVariant PageTextBrowser::loadResource(int type, const QUrl& name)
{
    const QString scheme = name.scheme().toLower();
    if (scheme == QLatin1String("qrc")) {
        return QTextBrowser::loadResource(type, name);
    }
    if (type == QTextDocument::ImageResource && scheme == QLatin1String("data")) {
        const QString text = name.toString(QUrl::FullyEncoded);
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        const QString header = text.left(comma).toLower();
        // Without a comma indexOf() gives -1 and the data is refused. "data:image/png;base64,AAAA"
        // has the header "data:image/png;base64" and passes both tests.
        if (comma > 0 && header.startsWith(QLatin1String("data:image/")) && header.endsWith(QLatin1String(";base64"))) {
            // Percent codes are undone first: fromBase64() skips characters it does not know, so
            // "%2B" would lose its "%" and leave "2B" in the data instead of "+".
            QByteArray bytes = QByteArray::fromBase64(QUrl::fromPercentEncoding(text.mid(comma + 1).toLatin1()).toLatin1());
            QBuffer buffer(&bytes);
            QImageReader reader(&buffer);
            const QImage image = reader.read(); // QImageReader keeps its allocation limit
            if (!image.isNull()) {
                return scaledForPage(image);
            }
        }
    }
    if (type == QTextDocument::ImageResource) {
        // An empty answer would make the text layout read the source as a file path itself.
        QImage nothing(1, 1, QImage::Format_ARGB32);
        nothing.fill(Qt::transparent);
        return nothing;
    }
    return QVariant();
}

void PageTextBrowser::fitHeight()
{
    const int width = viewport() ? viewport()->width() : this->width();
    if (width > 0) {
        // The width must be set before the size is read, because the line breaks and so the height
        // depend on it.
        document()->setTextWidth(width - 2);
    }
    int height = int(document()->size().height());
    // A very short document gets room for two lines: with a line spacing of 17 the widget becomes
    // 2 * 17 + 10 = 44 high.
    if (height <= 23) {
        height = 2 * fontMetrics().lineSpacing();
    }
    setFixedHeight(height + 10);
}
