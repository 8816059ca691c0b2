/*
 * Lets a broadcaster read and write chat in a dialog whose line edit and Send button both lead to
 * the same slot. That slot hands trimmed text out through a signal and does not add it to the
 * display, so a line appears only when the owner calls one of the append methods. Both append
 * methods escape their text first, because the display reads it as HTML.
 */
#include "ui/streaming/broadcasterchatwindow.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

BroadcasterChatWindow::BroadcasterChatWindow(QWidget* parent)
    : QDialog(parent)
{
    setupUI();
    setWindowTitle(QStringLiteral("Stream Chat"));
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    resize(350, 500);
    setMinimumWidth(MinimumWidth);
}

void BroadcasterChatWindow::setupUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    auto* header = new QLabel(QStringLiteral("Stream Chat"), this);
    header->setAlignment(Qt::AlignCenter);
    header->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; padding: 5px; color: #ecf0f1; "
                                         "background-color: #34495e; border-radius: 3px;"));
    layout->addWidget(header);

    m_chatDisplay = new QTextEdit(this);
    m_chatDisplay->setReadOnly(true);
    // Each message is one block, so once the limit is reached every further append drops the
    // oldest message and a long broadcast cannot grow the document without end.
    m_chatDisplay->document()->setMaximumBlockCount(MaxHistoryLines);
    m_chatDisplay->setStyleSheet(
        QStringLiteral("QTextEdit { background-color: #2b2b2b; color: #ecf0f1; border: 1px "
                       "solid #555; border-radius: 3px; padding: 8px; font-size: 13px; }"));
    layout->addWidget(m_chatDisplay, 1);

    auto* row = new QHBoxLayout();
    row->setSpacing(5);
    m_messageInput = new QLineEdit(this);
    m_messageInput->setPlaceholderText(QStringLiteral("Type a message..."));
    // The limit counts UTF-16 units and also cuts pasted text, so an emoji usually takes two or
    // more of the 500.
    m_messageInput->setMaxLength(500);
    m_messageInput->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: #34495e; color: #ecf0f1; border: 1px "
                       "solid #555; border-radius: 3px; padding: 6px; font-size: 13px; } "
                       "QLineEdit:focus { border-color: #3498db; }"));
    m_sendButton = new QPushButton(QStringLiteral("Send"), this);
    m_sendButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #2471a3; color: white; font-weight: "
                       "bold; padding: 6px 12px; border-radius: 3px; } QPushButton:hover { "
                       "background-color: #1f618d; } QPushButton:pressed { background-color: "
                       "#1a5276; }"));
    row->addWidget(m_messageInput, 1);
    row->addWidget(m_sendButton);
    layout->addLayout(row);

    connect(m_messageInput, &QLineEdit::returnPressed, this, &BroadcasterChatWindow::sendMessage);
    connect(m_sendButton, &QPushButton::clicked, this, &BroadcasterChatWindow::sendMessage);
    setStyleSheet(QStringLiteral("QDialog { background-color: #1e1e1e; }"));
}

void BroadcasterChatWindow::sendMessage()
{
    const QString text = m_messageInput->text().trimmed();
    // Return can reach this slot twice, as Send is an auto-default button of a dialog; the first
    // call has cleared the line, so the second stops here. Input of spaces alone also stops here
    // and stays in the line.
    if (text.isEmpty()) {
        return;
    }
    Q_EMIT chatMessageSent(text);
    m_messageInput->clear();
    m_messageInput->setFocus();
}

void BroadcasterChatWindow::appendMessage(const QString& sender, const QString& message)
{
    qDebug() << "[BroadcasterChatWindow] appendMessage:" << sender << "-" << message;
    // Both values go into one arg() call, so a sender name containing "%2" is not taken for the
    // message's placeholder.
    m_chatDisplay->append(
        QStringLiteral("<div style='margin: 5px 0;'><span style='color: #3498db; font-weight: "
                       "bold;'>%1:</span> <span style='color: #ecf0f1;'>%2</span></div>")
            .arg(sender.toHtmlEscaped(), message.toHtmlEscaped()));
}

void BroadcasterChatWindow::appendOwnMessage(const QString& message)
{
    m_chatDisplay->append(
        QStringLiteral("<div style='margin: 5px 0;'><span style='color: #e74c3c; font-weight: "
                       "bold;'>You:</span> <span style='color: #ecf0f1;'>%1</span></div>")
            .arg(message.toHtmlEscaped()));
}

// The hub reuses this window for later broadcasts and calls this when one stops, so the next
// starts with an empty history.
void BroadcasterChatWindow::clearChat()
{
    m_chatDisplay->clear();
}
