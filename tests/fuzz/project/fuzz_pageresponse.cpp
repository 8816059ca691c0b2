// libFuzzer target over the page answers a peer sends: "page_list_response" and
// "page_content_response" taken by the page response receiver, with the edit-metadata comment
// set aside, the HTML sanitised and the page handed on. Each input is a JSON object; the node
// first asks the peer for the list and the page the answer names (so the answer is taken, as
// one to a request would be), then the input arrives as both answers, then once more.
//
// Properties checked besides the sanitisers: a page handed on is the sanitiser's fixed point
// apart from the metadata comment after it, within the content limit; an answer that answers
// nothing asked (the same one again) hands nothing on; the names taken from a list are within
// their bounds; requests waiting for answers stay bounded.

#include "content/editmetadatacomment.h"
#include "content/htmlsanitizer.h"
#include "content/pageresponsereceiver.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdint>

namespace {

using FuzzSupport::quietMessages;
using FuzzSupport::require;

class SilentTransport : public PageMessageTransport
{
public:
    QString localUserId() const override { return QStringLiteral("me"); }
    QString localUsername() const override { return QStringLiteral("me"); }
    QString resolveUserId(const QString& peerKey) const override { return peerKey; }
    bool sendToPeer(const QString&, const QJsonObject&) override { return true; }
};

// A node that has asked for nothing yet: requests left unanswered by one input would hold the
// request window against the next.
struct Receiver
{
    SilentTransport transport;
    PageResponseReceiver receiver { &transport };
    QList<PageResponseReceiver::ReceivedPage> pages;

    Receiver()
    {
        QObject::connect(&receiver, &PageResponseReceiver::pageReceived,
            [this](const PageResponseReceiver::ReceivedPage& page) { pages.append(page); });
    }
};

void startApplication()
{
    static const bool started = [] {
        qInstallMessageHandler(quietMessages);
        static int argc = 1;
        static char name[] = "fuzz_pageresponse";
        static char* argv[] = { name, nullptr };
        new QCoreApplication(argc, argv);
        return true;
    }();
    (void)started;
}

QString text(const QJsonObject& message, const char* key)
{
    return message.value(QLatin1String(key)).toString();
}

void checkPage(const PageResponseReceiver::ReceivedPage& page)
{
    QString body = page.content;
    if (!page.editMetadata.isEmpty()) {
        require(body.endsWith(QLatin1Char('\n') + page.editMetadata));
        body.chop(page.editMetadata.size() + 1);
        require(EditMetadataComment::find(page.editMetadata).found());
    }
    require(HtmlSanitizer::sanitize(body) == body);
    require(body.size() <= PageResponseReceiver::MaximumContentBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    startApplication();
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject()) {
        return 0;
    }
    const QJsonObject message = document.object();
    Receiver node;
    const QString peer = QStringLiteral("peer");
    const QString communityId = text(message, "communityId");
    const QString pageId = text(message, "pageId");
    if (communityId.isEmpty()) {
        node.receiver.requestPeerPageList(peer);
        node.receiver.requestPeerPageContentById(peer, pageId, text(message, "pageName"));
    } else {
        node.receiver.requestCommunityPageList(peer, communityId);
        node.receiver.requestCommunityPageContent(peer, communityId, pageId);
    }
    const PageMessagePeer from { peer, peer };
    node.pages.clear();
    node.receiver.handlePageListResponse(from, message);
    node.receiver.handlePageContentResponse(from, message);
    node.receiver.waitForPages();
    for (const PageResponseReceiver::ReceivedPage& page : std::as_const(node.pages)) {
        checkPage(page);
    }
    const QMap<QString, QString> names = node.receiver.peerPageIds(peer, communityId);
    require(names.size() <= PageResponseReceiver::MaximumListEntries);
    for (auto name = names.cbegin(); name != names.cend(); ++name) {
        require(name.key().size() <= 1024 && name.value().size() <= 1024);
    }

    // The same answers again answer nothing this node still waits for.
    const qsizetype handedOn = node.pages.size();
    if (node.receiver.outstandingRequestCount() == 0) {
        node.receiver.handlePageContentResponse(from, message);
        node.receiver.waitForPages();
        require(node.pages.size() == handedOn);
    }
    require(node.receiver.outstandingRequestCount() <= PageResponseReceiver::MaximumOutstandingRequests);
    return 0;
}
