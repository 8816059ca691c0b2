/*
 * Shows the kept versions of one page as a list on the left, with the chosen version's text on the
 * right. The constructor fills the list in the order of the versions it is given and keeps a copy
 * of them, so a row number is also the index of its version, which showVersion relies on.
 */
#include "ui/community/communitypagehistorydialog.h"

#include "community/pageeditmetadata.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSplitter>
#include <QTextBrowser>
#include <QVBoxLayout>

CommunityPageHistoryDialog::CommunityPageHistoryDialog(const QString& pageName,
    const QList<CommunityPageHistory::Version>& versions, const std::function<QString(const QString&)>& shownName,
    QWidget* parent)
    : QDialog(parent)
    , m_versions(versions)
{
    setObjectName(QStringLiteral("communityPageHistory"));
    setWindowTitle(tr("History of '%1'").arg(pageName));
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(versions.isEmpty()
            ? tr("No earlier version of this page is kept on this computer.")
            : tr("Earlier versions kept on this computer. Select one to read it; copy what you need into "
                 "the editor and save."),
        this);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    m_list = new QListWidget(splitter);
    m_list->setObjectName(QStringLiteral("historyList"));
    m_viewer = new QTextBrowser(splitter);
    m_viewer->setObjectName(QStringLiteral("historyViewer"));
    // A click on a link inside a version must not navigate the viewer away from the text being
    // read.
    m_viewer->setOpenLinks(false);
    splitter->setSizes({ 300, 600 });
    layout->addWidget(splitter, 1);
    for (const CommunityPageHistory::Version& version : versions) {
        // A time that does not parse as ISO 8601 is shown exactly as stored; one that does is
        // turned into local time.
        const QDateTime kept = QDateTime::fromString(version.keptAt, Qt::ISODateWithMs);
        const QString when = kept.isValid() ? kept.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                            : version.keptAt;
        const QString who = version.editorUserId.isEmpty() ? tr("unknown editor") : shownName(version.editorUserId);
        m_list->addItem(version.reason == CommunityPageHistory::Reason::Unsaved
                ? tr("%1 - unsaved text of %2").arg(when, who)
                : tr("%1 - version by %2, replaced by a newer one").arg(when, who));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected before the first row is selected below, so that selecting it already fills the
    // viewer.
    connect(m_list, &QListWidget::currentRowChanged, this, &CommunityPageHistoryDialog::showVersion);
    if (!versions.isEmpty()) {
        m_list->setCurrentRow(0);
    }
}

void CommunityPageHistoryDialog::showVersion(int row)
{
    // Row -1 means that no row is current.
    if (row < 0 || row >= m_versions.size()) {
        m_viewer->clear();
        return;
    }
    // strip hands back the authors as well; only the text without the metadata is used here.
    QList<PageBlockAuthor> authors;
    m_viewer->setHtml(PageEditMetadata::strip(m_versions.at(row).content, &authors));
}
