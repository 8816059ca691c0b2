/*
 * Builds a warning bar with fixed object names, whose visibility follows its text.
 */
#include "ui/main/replacedkeybanner.h"

#include <QHBoxLayout>
#include <QLabel>

ReplacedKeyBanner::ReplacedKeyBanner(QWidget* parent)
    : QFrame(parent)
    , m_message(new QLabel(this))
{
    setObjectName(QStringLiteral("replacedKeyBanner"));
    m_message->setObjectName(QStringLiteral("replacedKeyMessage"));
    // The selectors repeat the two object names set above; renaming one without the other loses
    // the colours.
    setStyleSheet(QStringLiteral("#replacedKeyBanner { background-color: #fdecea; border: 1px solid #e74c3c; "
                                 "border-radius: 6px; } #replacedKeyMessage { color: #7b241c; }"));
    m_message->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(m_message, 1);
    // Hidden until showNotice() gets a text that is not empty.
    hide();
}

void ReplacedKeyBanner::showNotice(const QString& notice)
{
    m_message->setText(notice);
    setVisible(!notice.isEmpty());
}
