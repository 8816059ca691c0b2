#include "windowcommands.h"

#include "content/attachmenttransfermanager.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "fixtureaccounts.h"
#include "zirovatest.h"
#include "content/followmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "ui/debug/debugwindow.h"
#include "ui/debug/debugwindowform.h"
#include "ui/peers/peerlistwidget.h"
#include "safety/enhancedcontentmanager.h"
#include "ui/peers/peerswindow.h"
#include "ui/peers/peerswindowform.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

QString text(const QJsonObject& command, const char* key)
{
    return command.value(QLatin1String(key)).toString();
}

QJsonArray listTexts(const QListWidget* list)
{
    QJsonArray texts;
    for (int row = 0; row < list->count(); ++row) {
        texts.append(list->item(row)->text());
    }
    return texts;
}

// The windows of one node, made on the first "openPeersWindows".
class NodeWindows : public QObject
{
public:
    explicit NodeWindows(NodeDriver& driver)
        : QObject(&driver)
        , m_driver(driver)
    { }

    bool open(QString* error)
    {
        if (m_peers) {
            return true;
        }
        auto* messages = qobject_cast<PageMessages*>(m_driver.service(QStringLiteral("pageMessages")));
        if (!messages) {
            *error = QStringLiteral("the page services are not running");
            return false;
        }
        NetworkManager* network = m_driver.network();
        m_follows.initialize(m_driver.ledger(), nullptr, network);
        m_follows.setCurrentUserIdSource([network] { return network->getUserId(); });
        // Follows are signed by the logged-in account, whose key here is its fixture key.
        m_follows.setTransactionSigner([this, network](const QString& text) {
            const QString account = ZirovaTest::fixtureNameOf(network->getUserId());
            if (account.isEmpty()) {
                return QString();
            }
            const ZirovaCrypto::DigitalSignature signature
                = m_driver.crypto()->signString(text, ZirovaTest::fixtureKeyPair(account));
            return QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
        });
        m_follows.loadFromBlockchain();
        m_peers = std::make_unique<PeersWindow>(network);
        m_peers->setFollowManager(&m_follows);
        m_peers->setAttachmentTransferManager(
            qobject_cast<AttachmentTransferManager*>(m_driver.service(QStringLiteral("attachmentTransfers"))));
        m_peers->setAttachmentManager(
            qobject_cast<PageAttachmentManager*>(m_driver.service(QStringLiteral("attachmentStore"))));
        m_peers->setPageMessages(messages);
        m_peers->setEnhancedContentManager(
            qobject_cast<EnhancedContentManager*>(m_driver.service(QStringLiteral("contentSafety"))));
        m_peers->show();
        m_console = std::make_unique<DebugWindow>(network);
        m_console->show();
        return true;
    }

    PeersWindow* peers() const { return m_peers.get(); }
    DebugWindow* console() const { return m_console.get(); }
    FollowManager& follows() { return m_follows; }

    QJsonObject peersState() const
    {
        const PeersWindowForm* form = m_peers->form();
        QJsonArray rows;
        const PeerListWidget* list = m_peers->peerList();
        for (int row = 0; row < list->count(); ++row) {
            rows.append(QJsonObject { { "key", list->item(row)->data(PeerListWidget::PeerIdRole).toString() },
                { "text", list->item(row)->text() } });
        }
        QJsonArray dialogs;
        const QMap<QString, QPointer<QDialog>> open = m_peers->pageDialogs();
        for (auto it = open.cbegin(); it != open.cend(); ++it) {
            if (it.value()) {
                dialogs.append(QJsonObject { { "key", it.key() }, { "title", it.value()->windowTitle() } });
            }
        }
        return QJsonObject { { "rows", rows }, { "current", m_peers->currentPeerId() },
            { "details", form->peerDetailsText->toPlainText() }, { "status", form->networkStatusText->toPlainText() },
            { "pages", listTexts(form->peerPagesListWidget) }, { "followText", form->followButton->text() },
            { "followEnabled", form->followButton->isEnabled() },
            { "viewPagesEnabled", form->viewPagesButton->isEnabled() },
            { "viewPageEnabled", form->viewSelectedPageButton->isEnabled() }, { "dialogs", dialogs } };
    }

    QJsonObject consoleState() const
    {
        const DebugWindowForm* form = m_console->form();
        return QJsonObject { { "peers", listTexts(form->peerListWidget) }, { "heading", form->peerListLabel->text() },
            { "statistics", form->networkStatsText->toPlainText() } };
    }

private:
    NodeDriver& m_driver;
    FollowManager m_follows;
    std::unique_ptr<PeersWindow> m_peers;
    std::unique_ptr<DebugWindow> m_console;
};

} // namespace

void WindowCommands::registerOn(NodeDriver& driver)
{
    auto* windows = new NodeWindows(driver);
    driver.registerCommand("openPeersWindows", [windows](const QJsonObject&) {
        QString error;
        return windows->open(&error) ? QJsonObject() : failure(error);
    });
    const auto opened = [windows](const std::function<QJsonObject(NodeWindows&)>& body) {
        return [windows, body](const QJsonObject&) {
            return windows->peers() ? body(*windows) : failure(QStringLiteral("the windows are not open"));
        };
    };
    driver.registerCommand("peersWindow", opened([](NodeWindows& open) { return open.peersState(); }));
    driver.registerCommand("debugConsole", opened([](NodeWindows& open) { return open.consoleState(); }));
    driver.registerCommand("peersSelect", [windows](const QJsonObject& command) {
        if (!windows->peers()) {
            return failure(QStringLiteral("the windows are not open"));
        }
        const QString peer = text(command, "peer");
        PeerListWidget* list = windows->peers()->peerList();
        for (int row = 0; row < list->count(); ++row) {
            const QString key = list->item(row)->data(PeerListWidget::PeerIdRole).toString();
            if (key == peer || key.section(QStringLiteral("::"), 0, 0) == peer) {
                list->setCurrentRow(row);
                return QJsonObject { { "key", key } };
            }
        }
        return failure(QStringLiteral("no row for ") + peer);
    });
    driver.registerCommand("peersSelectPage", [windows](const QJsonObject& command) {
        if (!windows->peers()) {
            return failure(QStringLiteral("the windows are not open"));
        }
        QListWidget* pages = windows->peers()->form()->peerPagesListWidget;
        const QList<QListWidgetItem*> found = pages->findItems(text(command, "name"), Qt::MatchExactly);
        if (found.isEmpty()) {
            return failure(QStringLiteral("no such page in the list"));
        }
        pages->setCurrentItem(found.first());
        return QJsonObject();
    });
    driver.registerCommand("peersClick", [windows](const QJsonObject& command) {
        if (!windows->peers()) {
            return failure(QStringLiteral("the windows are not open"));
        }
        auto* button = windows->peers()->findChild<QPushButton*>(text(command, "button"));
        if (!button || !button->isEnabled()) {
            return failure(QStringLiteral("no enabled button ") + text(command, "button"));
        }
        button->click();
        return QJsonObject();
    });
    driver.registerCommand("peersTimeout", [windows](const QJsonObject& command) {
        if (!windows->peers()) {
            return failure(QStringLiteral("the windows are not open"));
        }
        windows->peers()->setRequestTimeoutMs(command.value("ms").toInt());
        return QJsonObject();
    });
    // {"ms"}: after replying, the node handles nothing for that long, as a hung peer would.
    driver.registerCommand("stall", [](const QJsonObject& command) {
        const int milliseconds = qBound(0, command.value("ms").toInt(), 30000);
        QTimer::singleShot(0, [milliseconds] { QThread::msleep(milliseconds); });
        return QJsonObject();
    });
    driver.registerCommand("follows", [windows](const QJsonObject& command) {
        if (!windows->peers()) {
            return failure(QStringLiteral("the windows are not open"));
        }
        windows->follows().loadFromBlockchain();
        const QString userId = text(command, "userId");
        return QJsonObject { { "following", windows->follows().isFollowing(userId) },
            { "followers", windows->follows().getFollowerCount(userId) } };
    });
}

static const bool registered = NodeDriver::addCommandSet(&WindowCommands::registerOn);
