#pragma once

#include "content/communitypagehistory.h"

#include <QDialog>
#include <QList>

#include <functional>

class QListWidget;
class QTextBrowser;

// The earlier versions of a community page kept on this node, newest first: each one's time,
// editor and why it was kept, and the selected one's text to read and copy from.
class CommunityPageHistoryDialog : public QDialog
{
    Q_OBJECT

public:
    // shownName gives the name to show for an editor's user id.
    CommunityPageHistoryDialog(const QString& pageName, const QList<CommunityPageHistory::Version>& versions,
        const std::function<QString(const QString&)>& shownName, QWidget* parent = nullptr);

    QListWidget* versionList() const { return m_list; }
    QTextBrowser* viewer() const { return m_viewer; }

private:
    void showVersion(int row);

    QList<CommunityPageHistory::Version> m_versions;
    QListWidget* m_list = nullptr;
    QTextBrowser* m_viewer = nullptr;
};
