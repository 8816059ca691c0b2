/*
 * Builds a framed, word-wrapping message label that starts hidden and is visible only while its
 * text is not empty.
 */
#include "ui/main/noticebanner.h"

#include <QHBoxLayout>
#include <QLabel>

NoticeBanner::NoticeBanner(const QString& name, QWidget* parent)
    : QFrame(parent)
    , m_message(new QLabel(this))
{
    setObjectName(name + QStringLiteral("Banner"));
    m_message->setObjectName(name + QStringLiteral("Message"));
    // The style rules select by object name, so both names must be set before they are read here.
    setStyleSheet(QStringLiteral("#%1 { background-color: #fdecea; border: 1px solid #e74c3c; border-radius: 6px; } "
                                 "#%2 { color: #7b241c; }")
                      .arg(objectName(), m_message->objectName()));
    m_message->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(m_message, 1);
    hide();
}

void NoticeBanner::showNotice(const QString& notice)
{
    m_message->setText(notice);
    setVisible(!notice.isEmpty());
}
