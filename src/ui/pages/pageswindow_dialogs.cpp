#include "ui/pages/pageswindow.h"

#include "content/contentmanager.h"
#include "network/networkmanager.h"
#include "network/peerinfo.h"
#include "ui/pages/pagepermissionsdialog.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include "ui_pageswindow.h"

#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

void PagesWindow::showPagePermissions()
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    if (!item || !m_contentManager) {
        return;
    }
    const QString pageId = item->data(Qt::UserRole).toString();
    const QList<PeerInfo> peers
        = m_networkManager ? m_networkManager->getConnectedPeers() : QList<PeerInfo>();
    PagePermissionsDialog dialog(m_contentManager, pageId, currentItemName(), peers, this);
    if (prompts().runDialog(&dialog) != QDialog::Accepted) {
        return;
    }
    refreshPageList();
    selectPage(pageId);
}

void PagesWindow::previewPage()
{
    if (m_currentPageId.isEmpty()) {
        return;
    }
    QString name = m_ui->editorLabel->text();
    if (name.startsWith(QLatin1String("Editing: "))) {
        name = name.mid(9);
    }
    auto* dialog = new QDialog(this);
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

    // The page as it reads, with its video thumbnails, and nothing in it editable.
    auto* view = new RichTextEditor(dialog);
    view->setObjectName(QStringLiteral("previewView"));
    view->setEditorMode(RichTextEditor::ReadOnly);
    view->toolbar()->hide();
    if (m_attachmentManager) {
        view->setAttachmentManager(m_attachmentManager);
        view->setCurrentPageId(m_currentPageId);
    }
    view->setHtml(m_editor->toHtml());
    connect(view, &RichTextEditor::pageLinkClicked, this, &PagesWindow::openShareCode);
    layout->addWidget(view);

    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(tr("Close"), dialog);
    close->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #95a5a6; color: white; font-weight: bold; padding: 8px 16px; "
        "border-radius: 5px; }QPushButton:hover { background-color: #7f8c8d; }"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    row->addWidget(close);
    layout->addLayout(row);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    qDebug() << "[PagesWindow] Opened preview for page:" << name;
}
