#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTextEdit;

// The broadcaster's chat: a small window kept above others that shows the lines of a running
// broadcast and lets the broadcaster write lines of their own.
class BroadcasterChatWindow : public QDialog
{
    Q_OBJECT

public:
    // Lines kept in the history; older ones scroll away.
    static constexpr int MaxHistoryLines = 1000;
    // Narrower than this the input line and Send button no longer fit beside each other.
    static constexpr int MinimumWidth = 250;

    explicit BroadcasterChatWindow(QWidget* parent = nullptr);

    void appendMessage(const QString& sender, const QString& message);
    void appendOwnMessage(const QString& message);
    void clearChat();

    QTextEdit* chatDisplay() const { return m_chatDisplay; }
    QLineEdit* messageInput() const { return m_messageInput; }
    QPushButton* sendButton() const { return m_sendButton; }

public Q_SLOTS:
    void sendMessage();

Q_SIGNALS:
    void chatMessageSent(const QString& message);

private:
    void setupUI();

    QTextEdit* m_chatDisplay = nullptr;
    QLineEdit* m_messageInput = nullptr;
    QPushButton* m_sendButton = nullptr;
};
