/*
 * Paints the start-up splash over a gradient pixmap, with the application's display name at the
 * top and the stage text and progress bar at the bottom. Each stage report stores its text and
 * percentage and asks for a repaint, and the drawing code works from those stored values.
 */
#include "app/splashscreen.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace {

const QSize s_splashSize(480, 280);
const int s_margin = 32;
const int s_barHeight = 8;

QPixmap background()
{
    QPixmap pixmap(s_splashSize);
    QPainter painter(&pixmap);
    QLinearGradient gradient(0, 0, 0, s_splashSize.height());
    gradient.setColorAt(0.0, QColor(0x1d, 0x3b, 0x58));
    gradient.setColorAt(1.0, QColor(0x0d, 0x1b, 0x2a));
    painter.fillRect(pixmap.rect(), gradient);
    return pixmap;
}

} // namespace

SplashScreen::SplashScreen()
    : QSplashScreen(background())
{ }

void SplashScreen::showStage(int stage, const QString& text, int percent)
{
    Q_UNUSED(stage);
    m_stageText = text;
    // Clamped before the repaint below, so that the filled part never runs past its track: 120
    // becomes 100.
    m_percent = qBound(0, percent, 100);
    // showMessage repaints and keeps message() in step for anyone reading it.
    showMessage(text);
}

void SplashScreen::drawContents(QPainter* painter)
{
    const QRect area = rect().adjusted(s_margin, s_margin, -s_margin, -s_margin);
    painter->setRenderHint(QPainter::Antialiasing);

    QFont titleFont = painter->font();
    titleFont.setPointSize(28);
    titleFont.setBold(true);
    painter->setFont(titleFont);
    painter->setPen(Qt::white);
    painter->drawText(area, Qt::AlignLeft | Qt::AlignTop, QGuiApplication::applicationDisplayName());

    QFont textFont = painter->font();
    textFont.setPointSize(10);
    textFont.setBold(false);
    painter->setFont(textFont);
    painter->setPen(QColor(0xc8, 0xd6, 0xe5));
    // On the 480 by 280 splash the area's bottom is y 247, so the bar starts at 239 and the text
    // at 211, with 8 pixels between them.
    const QRect barRect(area.left(), area.bottom() - s_barHeight, area.width(), s_barHeight);
    const QRect textRect(area.left(), barRect.top() - 28, area.width(), 20);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, m_stageText);

    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(255, 255, 255, 40));
    painter->drawRoundedRect(barRect, 4, 4);
    QRect filled = barRect;
    // Multiplied before dividing, in whole pixels: 20 percent of the 416 pixel track gives 83.
    filled.setWidth(barRect.width() * m_percent / 100);
    painter->setBrush(QColor(0x4f, 0xb3, 0xff));
    painter->drawRoundedRect(filled, 4, 4);
}
