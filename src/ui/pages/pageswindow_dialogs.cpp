/*
 * Opens the two dialogs that belong to a user's own page: the permissions dialog and the preview.
 * The first acts on the current row, blocks until it is answered and, when accepted, rebuilds the
 * list and reopens the page. The second acts on the open page, takes its content from the editor
 * and stays open beside the window.
 */
#include "ui/pages/pageswindow.h"

#include "content/contentmanager.h"
#include "network/networkmanager.h"
#include "network/peerinfo.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/pages/pagepermissionsdialog.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include "ui_pageswindow.h"

#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

void PagesWindow::showPagePermissions()
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    if (!item || !m_contentManager) {
        return;
    }
    // Copied out of the item now, because refreshPageList() below deletes it. Without a network
    // manager the dialog simply gets an empty list of peers.
    const QString pageId = item->data(Qt::UserRole).toString();
    const QList<PeerInfo> peers
        = m_networkManager ? m_networkManager->getConnectedPeers() : QList<PeerInfo>();
    PagePermissionsDialog dialog(m_contentManager, pageId, currentItemName(), peers, this);
    if (prompts().runDialog(&dialog) != QDialog::Accepted) {
        return;
    }
    // The new permissions may change the lock icon, so the list is read again. That closes the
    // open page, and selectPage() opens it once more.
    refreshPageList();
    selectPage(pageId);
}

void PagesWindow::previewPage()
{
    if (m_currentPageId.isEmpty()) {
        return;
    }
    QString name = m_ui->editorLabel->text();
    // The prefix is 9 characters long, so "Editing: Recipes" gives "Recipes". A label that starts
    // differently is used whole.
    if (name.startsWith(QLatin1String("Editing: "))) {
        name = name.mid(9);
    }
    auto* dialog = new QDialog(this);
    // The dialog deletes itself when closed, which is why it lives on the heap and no member
    // points to it. Several previews can be open at once.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("previewDialog"));
    dialog->setWindowTitle(tr("Preview: %1").arg(name));
    dialog->setWindowFlags(
        Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    dialog->setModal(false);
    dialog->resize(750, 600);
    auto* layout = new QVBoxLayout(dialog);
    auto* header = new QLabel(dialog);
    header->setTextFormat(Qt::RichText);
    // The name is the user's text, shown as text.
    header->setText(tr("<b>%1</b> — Preview").arg(name.toHtmlEscaped()));
    header->setStyleSheet(QStringLiteral("font-size: 14px; color: #2c3e50; padding: 5px;"));
    layout->addWidget(header);

    // The page as others will read it: the viewer with its players for the page's videos.
    // The user's own pictures are named by local path in the editor, which the viewer does
    // not read, so they travel embedded.
    auto* view = new PageContentViewer(dialog);
    view->setObjectName(QStringLiteral("previewViewer"));
    if (m_attachmentManager) {
        view->setAttachmentManager(m_attachmentManager);
        view->setPageId(m_currentPageId);
    }
    // Read from the editor, not from the store, so the preview includes edits that are not saved
    // yet. It is a snapshot: later typing does not reach it.
    view->setContent(m_editor->toHtmlWithEmbeddedImages());
    view->setStyleSheet(QStringLiteral("border: 1px solid #bdc3c7; border-radius: 5px;"));
    connect(view, &PageContentViewer::pageLinkClicked, this, &PagesWindow::openShareCode);
    layout->addWidget(view, 1);

    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(tr("Close"), dialog);
    close->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #5d6d7e; color: white; font-weight: bold; padding: 8px 16px; "
        "border-radius: 5px; }QPushButton:hover { background-color: #4d5d6e; }"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    row->addWidget(close);
    layout->addLayout(row);
    // show() returns at once and leaves the editor usable.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    qDebug() << "[PagesWindow] Opened preview for page:" << name;
}
