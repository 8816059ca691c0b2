#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class ContentManager;
class QLabel;
class QListWidget;
class QRadioButton;
struct PeerInfo;

// Who may view one of the user's pages: everybody, or only the users picked from the peers
// connected now and those already allowed. The choice goes into the page file, whose serving
// side enforces it. Nothing is written unless the user presses OK.
class PagePermissionsDialog : public QDialog
{
    Q_OBJECT

public:
    // connectedPeers is a snapshot: peers that come and go while the dialog is open do not
    // change it.
    PagePermissionsDialog(ContentManager* contentManager, const QString& pageId, const QString& pageName,
        const QList<PeerInfo>& connectedPeers, QWidget* parent = nullptr);

    // What the dialog shows and would store.
    bool isPrivateChosen() const;
    QStringList selectedUserIds() const;
    QListWidget* allowedUsersList() const { return m_allowedUsers; }
    QRadioButton* publicButton() const { return m_publicButton; }
    QRadioButton* privateButton() const { return m_privateButton; }

    // Writes the choice into the page file; false (after telling the user) when the page store
    // could not write it.
    bool store();

public Q_SLOTS:
    void accept() override;

private:
    void fillAllowedUsers(const QList<PeerInfo>& connectedPeers, const QStringList& storedIds);
    void enableAllowedUsers();

    ContentManager* m_contentManager;
    QString m_pageId;
    QString m_pageName;
    QRadioButton* m_publicButton = nullptr;
    QRadioButton* m_privateButton = nullptr;
    QLabel* m_allowedTitle = nullptr;
    QLabel* m_allowedHint = nullptr;
    QListWidget* m_allowedUsers = nullptr;
};
