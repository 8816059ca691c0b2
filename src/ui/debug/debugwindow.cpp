#include "ui/debug/debugwindow.h"

#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "core/loggingutils.h"
#include "network/networkmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

DebugWindow::DebugWindow(NetworkManager* networkManager, QWidget* parent)
    : QMainWindow(parent)
    , m_networkManager(networkManager)
{
    setObjectName(QStringLiteral("DebugWindow"));
    setWindowTitle(tr("Debug Console - ZirovaNet"));
    resize(700, 400);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(new QLabel(tr("Connected Peers"), left));
    m_peerList = new QListWidget(left);
    m_peerList->setObjectName(QStringLiteral("peerListWidget"));
    leftLayout->addWidget(m_peerList);
    auto* right = new QWidget(splitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(new QLabel(tr("Debug Log"), right));
    m_logView = new QTextEdit(right);
    m_logView->setObjectName(QStringLiteral("debugLogText"));
    m_logView->setReadOnly(true);
    rightLayout->addWidget(m_logView);
    splitter->setSizes({ 250, 750 });
    setCentralWidget(splitter);

    const DataPathManager* paths = DataPathManager::instance();
    const QString directory = paths ? paths->path(DataPathManager::Logs)
                                    : QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
    m_logFilePath = QDir(directory).filePath(logFileName(QDateTime::currentDateTime()));

    if (m_networkManager) {
        connect(m_networkManager, &LedgerNetwork::peerConnected, this, &DebugWindow::onPeerConnected);
        connect(m_networkManager, &LedgerNetwork::peerDisconnected, this, &DebugWindow::onPeerDisconnected);
    }
}

DebugWindow::~DebugWindow() = default;

void DebugWindow::addDebugMessage(const QString& text)
{
    AsyncLogger::postIfRunning(text);
}

void DebugWindow::processBatch(const QList<QString>& lines)
{
    m_messageCount += int(lines.size());
    m_allMessages.append(lines);
    if (m_allMessages.size() > MaximumLines) {
        m_allMessages.remove(0, m_allMessages.size() - MaximumLines);
    }
    for (const QString& line : lines) {
        m_logView->append(line.toHtmlEscaped());
    }
    if (m_logView->document()->blockCount() > MaximumLines) {
        m_logView->setPlainText(m_allMessages.join(QLatin1Char('\n')));
    }
    m_logView->verticalScrollBar()->setValue(m_logView->verticalScrollBar()->maximum());
}

void DebugWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    Q_EMIT visibilityChanged(true);
}

void DebugWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    Q_EMIT visibilityChanged(false);
}

void DebugWindow::onPeerConnected(const QString& peerId, const QString& username)
{
    if (m_peerList->findItems(peerId, Qt::MatchStartsWith).isEmpty()) {
        m_peerList->addItem(QStringLiteral("%1 (%2)").arg(peerId, username));
    }
}

void DebugWindow::onPeerDisconnected(const QString& peerId)
{
    for (QListWidgetItem* item : m_peerList->findItems(peerId, Qt::MatchStartsWith)) {
        delete item;
    }
}
