/*
 * Feeds page HTML to a PageContentViewer and checks the row of text browsers, video placeholders
 * and players that comes out, the pictures and links it lets through, and the search for
 * attachment ids across pages. Tests whose pages refer to files hand over m_store first, then the
 * page id, then the content. Download reports are played in by calling the viewer's slots
 * directly, with the page id and file id they are matched by. Store and temporary folder are made
 * anew for each test.
 */
#include "content/pageattachmentmanager.h"
#include "ui/content/attachmentlookup.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/content/pagetextbrowser.h"
#include "ui/content/videoplayerwidget.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTest>

#include <memory>

namespace {

// Joins the kinds of the segments in their order, so one comparison checks both number and order:
// a video between two paragraphs gives "text,placeholder,text". A widget that is neither browser
// nor player counts as a placeholder.
QString kindsOf(const PageContentViewer& viewer)
{
    QStringList kinds;
    for (QWidget* segment : viewer.segments()) {
        if (qobject_cast<PageTextBrowser*>(segment)) {
            kinds.append(QStringLiteral("text"));
        } else if (qobject_cast<VideoPlayerWidget*>(segment)) {
            kinds.append(QStringLiteral("player"));
        } else {
            kinds.append(QStringLiteral("placeholder"));
        }
    }
    return kinds.join(QLatin1Char(','));
}

} // namespace

class TestPageContentViewer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void htmlIsCutAtVideoReferences_data();
    void htmlIsCutAtVideoReferences();
    void placeholderBecomesPlayerInPlace();
    void picturesComeOnlyFromTheStoreOrEmbedded();
    void onlyPageLinksAct();
    void attachmentIdsAreFoundInOrder();

private:
    QString file(const QString& name, const QByteArray& bytes);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PageAttachmentManager> m_store;
};

void TestPageContentViewer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<PageAttachmentManager>();
    // The store gets a subfolder, so the source files that file() writes beside it cannot collide
    // with the store's own.
    m_store->setDataDirectory(m_dir->path() + QStringLiteral("/data"));
}

void TestPageContentViewer::cleanup()
{
    // The store goes before the folder it points into, which QTemporaryDir deletes along with
    // itself.
    m_store.reset();
    m_dir.reset();
}

// Returns the path whether or not the file could be opened, so callers check the import that uses
// it. The destructor of the QFile closes it, so the bytes are written out before the caller reads
// them.
QString TestPageContentViewer::file(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->path() + QLatin1Char('/') + name;
    QFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(bytes);
    }
    return path;
}

void TestPageContentViewer::htmlIsCutAtVideoReferences_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("kinds");
    QTest::newRow("no video") << "<p>hello</p>" << "text";
    // An empty page still has one text segment rather than none.
    QTest::newRow("blank") << "" << "text";
    // Blanks and line breaks around the tag make no text segments of their own.
    QTest::newRow("only a video") << "  <img src=\"zirova-video://v1\">\n" << "placeholder";
    // Single quotes, a further attribute and a self-closing tag are recognised too.
    QTest::newRow("between texts") << "<p>a</p><img src='zirova-video://v1' width=3/><p>b</p>"
                                   << "text,placeholder,text";
    QTest::newRow("scheme in capitals") << "<IMG SRC=\"ZIROVA-VIDEO://v1\">" << "placeholder";
    // With the blank, the address does not start with the scheme, so the page is not cut there.
    QTest::newRow("space before the scheme") << "<img src=\" zirova-video://v1\">" << "text";
}

void TestPageContentViewer::htmlIsCutAtVideoReferences()
{
    QFETCH(QString, html);
    QFETCH(QString, kinds);
    PageContentViewer viewer;
    viewer.setAttachmentManager(m_store.get());
    viewer.setPageId("p");
    viewer.setContent(html);
    QCOMPARE(kindsOf(viewer), kinds);
}

void TestPageContentViewer::placeholderBecomesPlayerInPlace()
{
    PageContentViewer viewer;
    viewer.setAttachmentManager(m_store.get());
    viewer.setPageId("p");
    viewer.setContent("<p>before</p><img src=\"zirova-video://clip1\"><p>after</p>");
    QCOMPARE(kindsOf(viewer), QStringLiteral("text,placeholder,text"));

    viewer.onAttachmentProgress("elsewhere", "clip1", 77);
    viewer.onAttachmentProgress("p", "clip1", 42);
    const PageContentViewer::VideoPlaceholder placeholder = viewer.placeholders().value("clip1");
    QCOMPARE(placeholder.progressBar->value(), 42);
    QCOMPARE(placeholder.statusLabel->text(), QStringLiteral("Downloading video... 42%"));

    // The import comes before the ready reports, because the player takes its title from the
    // stored fileName, holiday.mp4, and not from clip1.mp4 on the disk.
    QVERIFY(m_store->importAttachment("p", "clip1", file("clip1.mp4", QByteArray(64, 'v')),
        QJsonObject { { "fileName", "holiday.mp4" } }));
    // The same file id under another page must leave this page's placeholder alone.
    viewer.onAttachmentReady("elsewhere", "clip1", "/nowhere");
    QCOMPARE(kindsOf(viewer), QStringLiteral("text,placeholder,text"));
    // The path reported here is not the one the player ends up with: the store already holds the
    // file, and the store's path is expected below.
    viewer.onAttachmentReady("p", "clip1", "/partial/clip1.mp4");
    QCOMPARE(kindsOf(viewer), QStringLiteral("text,player,text"));
    VideoPlayerWidget* player = viewer.videoPlayers().value(0);
    QVERIFY(player);
    QCOMPARE(player->title(), QStringLiteral("holiday.mp4"));
    QCOMPARE(player->filePath(), m_store->getAttachmentPath("p", "clip1"));
    QCOMPARE(player->height(), 300);
    // The later completion finds no placeholder and changes nothing.
    viewer.onAttachmentReady("p", "clip1", "/store/clip1.mp4");
    QCOMPARE(viewer.videoPlayers().size(), 1);
}

void TestPageContentViewer::picturesComeOnlyFromTheStoreOrEmbedded()
{
    QImage wide(1200, 300, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QString widePath = m_dir->path() + QStringLiteral("/wide.png");
    QVERIFY(wide.save(widePath));
    const QString pictureId = m_store->addAttachment("p", widePath);
    QVERIFY(!pictureId.isEmpty());
    QImage tiny(4, 4, QImage::Format_RGB32);
    tiny.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    tiny.save(&buffer, "PNG");

    PageContentViewer viewer;
    viewer.setAttachmentManager(m_store.get());
    viewer.setPageId("p");
    // Both tags lead to the same picture, once by its store id and once by its path on the disk,
    // so the kind of address alone makes the difference.
    viewer.setContent(QStringLiteral("<p><img src=\"zirova-image://%1\"><img src=\"%2\"></p>").arg(pictureId, widePath));
    auto* browser = qobject_cast<PageTextBrowser*>(viewer.segments().value(0));
    QVERIFY(browser);
    const QImage shown = browser->document()
                             ->resource(QTextDocument::ImageResource, QUrl("zirova-image://" + pictureId))
                             .value<QImage>();
    // 1200 x 300 is halved to 600 x 150, which keeps the proportion of four to one.
    QCOMPARE(shown.width(), 600);
    QCOMPARE(shown.height(), 150);
    // A path on the disk, or a web address, is never loaded, also not once the page is drawn.
    viewer.resize(800, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    browser->grab();
    // The document may hold an image or a pixmap for an address, so both are read. With no picture
    // at all the width would be 0.
    const auto shownWidth = [browser](const QUrl& url) {
        const QVariant resource = browser->document()->resource(QTextDocument::ImageResource, url);
        return resource.canConvert<QImage>() ? resource.value<QImage>().width() : resource.value<QPixmap>().width();
    };
    // One pixel wide instead of 1200: the document holds a tiny picture for the refused address,
    // not the file.
    QCOMPARE(shownWidth(QUrl(widePath)), 1);
    QCOMPARE(shownWidth(QUrl::fromLocalFile(widePath)), 1);
    QCOMPARE(shownWidth(QUrl("http://127.0.0.1/x.png")), 1);
    // An embedded picture is.
    const QUrl embedded("data:image/png;base64," + QString::fromLatin1(png.toBase64()));
    QCOMPARE(browser->loadResource(QTextDocument::ImageResource, embedded).value<QImage>().width(), 4);
}

void TestPageContentViewer::onlyPageLinksAct()
{
    PageContentViewer viewer;
    viewer.setContent("<p><a href=\"zirova-page://ZN-PAGE:abc:def\">go</a> <a href=\"https://example.invalid/\">web</a>"
                      " <a href=\"zirova-page:\">empty</a></p>");
    auto* browser = qobject_cast<PageTextBrowser*>(viewer.segments().value(0));
    QVERIFY(browser);
    QSignalSpy links(&viewer, &PageContentViewer::pageLinkClicked);
    // Activating each anchor as the keyboard does: its text selected, then the signal.
    const auto activate = [browser](const QString& text) {
        QTextCursor cursor = browser->document()->find(text);
        browser->setTextCursor(cursor);
        // The address in the signal matches none of the links, so the page id expected below can
        // only come from the anchor under the selected text.
        Q_EMIT browser->anchorClicked(QUrl(QStringLiteral("unrelated:thing")));
    };
    activate("go");
    activate("web");
    activate("empty");
    // Of the three links one is reported: the web address and the page link without an id raise no
    // signal.
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.first().at(0).toString(), QStringLiteral("ZN-PAGE:abc:def"));
}

void TestPageContentViewer::attachmentIdsAreFoundInOrder()
{
    // Blanks, leading slashes and everything from the question mark on are cut off, which leaves
    // att_1. Percent signs are decoded, while a plus stays a plus.
    QCOMPARE(AttachmentLookup::normalizeAttachmentFileId(" //att_1?x=1#f "), QStringLiteral("att_1"));
    QCOMPARE(AttachmentLookup::normalizeAttachmentFileId("a%20b+c"), QStringLiteral("a b+c"));

    // Two pages hold the same id, so the path that comes back tells which page was asked first.
    QVERIFY(m_store->importAttachment("first", "att_1", file("one.bin", "1"), {}));
    QVERIFY(m_store->importAttachment("second", "att_1", file("two.bin", "2"), {}));
    QVERIFY(m_store->importAttachment("second", "a b", file("space.bin", "s"), {}));
    QString foundId;
    QString foundPage;
    QCOMPARE(AttachmentLookup::resolveAttachmentPath(m_store.get(), { "first", "second" }, "//att_1?x", &foundId, &foundPage),
        m_store->getAttachmentPath("first", "att_1"));
    QCOMPARE(foundPage, QStringLiteral("first"));
    QCOMPARE(foundId, QStringLiteral("att_1"));
    QCOMPARE(AttachmentLookup::resolveAttachmentPath(m_store.get(), { "second", "first" }, "att_1"),
        m_store->getAttachmentPath("second", "att_1"));
    // The listed page lacks this file, yet it is found in "second", which the list does not name.
    // foundPage tells the caller where it was.
    QCOMPARE(AttachmentLookup::resolveAttachmentPath(m_store.get(), { "first" }, "a%20b", &foundId, &foundPage),
        m_store->getAttachmentPath("second", "a b"));
    QCOMPARE(foundPage, QStringLiteral("second"));
    // Without pages to search, or without a store, the answer is an empty path, even though two
    // pages hold att_1.
    QVERIFY(AttachmentLookup::resolveAttachmentPath(m_store.get(), {}, "att_1").isEmpty());
    QVERIFY(AttachmentLookup::resolveAttachmentPath(nullptr, { "first" }, "att_1").isEmpty());
}

int main(int argc, char** argv)
{
    // Qt Multimedia reads this when it loads its backend, so it is set before a player can be
    // created.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    TestPageContentViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pagecontentviewer.moc"
