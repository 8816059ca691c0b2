/*
 * Shows a stream's pictures and chat, and reports what the viewer does through signals. Incoming
 * frames and webcam overlays are kept at their original size, and updateFrameDisplay composes them
 * afresh for each new picture and each resize. Typed text is held trimmed in m_pendingMessage
 * until it is sent, then leaves through chatMessageSent with the streamer's id; it is not added to
 * the history here, so the receiver has to pass it back through appendChatMessage for it to
 * appear.
 */
#include "ui/streaming/streamviewer.h"

#include "ui_streamviewer.h"

#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QScrollBar>

// For use inside another widget: the id, name and title stay empty until setStreamInfo is called.
StreamViewer::StreamViewer(QWidget* parent)
    : QWidget(parent)
    , m_ui(new Ui::StreamViewer)
{
    m_ui->setupUi(this);
    setupUI();
    setupVideoDisplay();
}

StreamViewer::StreamViewer(
    const QString& streamerId, const QString& streamerName, const QString& streamTitle, QWidget* parent)
    : QWidget(parent)
    , m_ui(new Ui::StreamViewer)
    , m_streamerId(streamerId)
    , m_streamerName(streamerName)
    , m_streamTitle(streamTitle)
{
    setWindowFlags(Qt::Window);
    // Closing the window deletes the object, so it must be created with new, and its owner must
    // not keep using a plain pointer after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1200, 800);
    m_ui->setupUi(this);
    setupUI();
    setupVideoDisplay();
}

StreamViewer::~StreamViewer()
{
    // Emitted during destruction while the id still exists; receivers should drop their pointer to
    // the viewer and not call back into it.
    Q_EMIT streamClosed(m_streamerId);
    // Frees only the form's table of pointers. The widgets are children of this one and go with
    // it.
    delete m_ui;
}

void StreamViewer::setupUI()
{
    m_ui->titleLabel->setText(m_streamTitle);
    m_ui->streamerLabel->setText(QStringLiteral("by %1").arg(m_streamerName));
    m_ui->viewerCountLabel->setText(QStringLiteral("0 viewers"));
    m_ui->statusLabel->setText(QStringLiteral("● OFFLINE"));
    m_ui->mainSplitter->setStretchFactor(0, 2);
    m_ui->mainSplitter->setStretchFactor(1, 1);
    // The header is one line of labels; every spare pixel of height belongs to the picture
    // and the chat, not to a band of empty header.
    m_ui->mainLayout->setStretchFactor(m_ui->mainSplitter, 1);
    // Beyond this limit the document drops its oldest lines, which bounds memory in a long chat.
    m_ui->chatDisplay->document()->setMaximumBlockCount(MaxHistoryLines);
    connect(m_ui->chatInput, &QLineEdit::returnPressed, this, &StreamViewer::onReturnPressed);
    connect(m_ui->sendButton, &QPushButton::clicked, this, &StreamViewer::sendChatMessage);
    connect(m_ui->chatInput, &QLineEdit::textChanged, this, &StreamViewer::onChatTextChanged);
    // The input starts empty, so no textChanged signal has arrived yet to disable the button.
    m_ui->sendButton->setEnabled(false);
    appendChatMessage(QStringLiteral("System"),
        QStringLiteral("Welcome to the stream! Chat with other viewers here."), ChatAuthor::System);
}

void StreamViewer::setupVideoDisplay()
{
    m_videoLabel = new QLabel(m_ui->videoWidget);
    m_videoLabel->setObjectName(QStringLiteral("videoFrame"));
    m_videoLabel->setAlignment(Qt::AlignCenter);
    m_videoLabel->setStyleSheet(QStringLiteral("background-color: #1a1a2e; color: white;"));
    m_videoLabel->setText(QStringLiteral("Waiting for stream..."));
    // updateFrameDisplay does the scaling and keeps the proportions; the label's own scaling would
    // stretch the picture to fill it.
    m_videoLabel->setScaledContents(false);
    // Without an explicit minimum the label would ask for at least the size of its last pixmap,
    // and the picture could grow but not shrink again.
    m_videoLabel->setMinimumSize(MinimumVideoSize);
    m_videoLabel->installEventFilter(this);
    if (m_ui->videoWidget->layout()) {
        m_ui->videoPlaceholder->hide();
        m_ui->videoWidget->layout()->addWidget(m_videoLabel);
    }
}

// Changes the labels and the id sent with later signals; picture, chat and live mark stay as they
// are.
void StreamViewer::setStreamInfo(
    const QString& streamerId, const QString& streamerName, const QString& streamTitle)
{
    m_streamerId = streamerId;
    m_streamerName = streamerName;
    m_streamTitle = streamTitle;
    m_ui->titleLabel->setText(streamTitle);
    m_ui->streamerLabel->setText(QStringLiteral("by %1").arg(streamerName));
    qDebug() << "[StreamViewer] setStreamInfo - streamerId:" << streamerId << "streamerName:" << streamerName
             << "streamTitle:" << streamTitle;
}

void StreamViewer::setStreamStatus(bool live)
{
    m_live = live;
    if (live) {
        m_ui->statusLabel->setText(QStringLiteral("● LIVE"));
        m_ui->statusLabel->setStyleSheet(
            QStringLiteral("font-size: 12px; color: #4CAF50; font-weight: bold;"));
    } else {
        m_ui->statusLabel->setText(QStringLiteral("● OFFLINE"));
        m_ui->statusLabel->setStyleSheet(
            QStringLiteral("font-size: 12px; color: #ff6b6b; font-weight: bold;"));
    }
}

void StreamViewer::updateViewerCount(int count)
{
    m_viewerCount = count;
    // tr puts the count in place of %n, and a loaded translation can pick the plural form; without
    // one, 3 reads "3 viewer(s)".
    m_ui->viewerCountLabel->setText(
        tr("%n viewer(s)", nullptr, count));
}

void StreamViewer::displayFrame(const QImage& frame)
{
    // A null frame is ignored, so the last good picture stays up.
    if (frame.isNull()) {
        return;
    }
    m_currentFrame = frame;
    updateFrameDisplay();
}

void StreamViewer::displayWebcamOverlay(const QImage& frame, int posX, int posY)
{
    m_webcamOverlay = frame;
    m_overlayPosition = QPoint(posX, posY);
    // A null frame takes the overlay away. An overlay that arrives before the first main picture
    // is kept and drawn once there is one.
    m_overlayShown = !frame.isNull();
    updateFrameDisplay();
}

void StreamViewer::clearDisplay()
{
    // Both images are dropped, or the next resize would paint the ended stream over the text.
    m_currentFrame = QImage();
    m_webcamOverlay = QImage();
    m_overlayShown = false;
    m_videoLabel->clear();
    m_videoLabel->setText(QStringLiteral("Stream ended"));
}

void StreamViewer::updateFrameDisplay()
{
    if (!m_videoLabel || m_currentFrame.isNull()) {
        return;
    }
    // Scaled from the kept original each time, so repeated resizing does not blur the picture step
    // by step.
    QImage scaled
        = m_currentFrame.scaled(m_videoLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (m_overlayShown && !m_webcamOverlay.isNull()) {
        const QImage overlay
            = m_webcamOverlay.scaled(160, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        int x = m_overlayPosition.x();
        int y = m_overlayPosition.y();
        // A position within the scaled picture is used as it is; one beyond its edge is taken as a
        // position in the full frame. With a 1920x1080 frame shown at 960x540, (1600, 800) becomes
        // (800, 400).
        if (x > scaled.width() || y > scaled.height()) {
            x = x * scaled.width() / m_currentFrame.width();
            y = y * scaled.height() / m_currentFrame.height();
        }
        QPainter painter(&scaled);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // The border goes first, so the overlay covers any part of the line that falls inside it.
        painter.drawRect(QRect(x - 1, y - 1, overlay.width() + 2, overlay.height() + 2));
        painter.drawImage(QPoint(x, y), overlay);
    }
    m_videoLabel->setPixmap(QPixmap::fromImage(scaled));
}

void StreamViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateFrameDisplay();
}

bool StreamViewer::eventFilter(QObject* watched, QEvent* event)
{
    // Moving the splitter resizes the picture without resizing the viewer.
    if (watched == m_videoLabel && event->type() == QEvent::Resize) {
        updateFrameDisplay();
    }
    // The event is passed on and not swallowed, so the label still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// The history is rich text, so name and message are escaped: a typed <b> shows as those characters
// and does not turn the line bold.
void StreamViewer::appendChatMessage(const QString& username, const QString& message, ChatAuthor author)
{
    qDebug() << "[StreamViewer] appendChatMessage called - username:" << username << "message:" << message;
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm"));
    QString line;
    switch (author) {
    case ChatAuthor::System:
        // All three values go into a single arg call, which replaces them in one pass; with
        // chained calls, a name containing "%3" would be filled with the message.
        line = QStringLiteral("<div style='color: #444444; font-style: italic; margin: 2px 0;'>[%1] "
                              "<strong>%2:</strong> %3</div>")
                   .arg(time, username.toHtmlEscaped(), message.toHtmlEscaped());
        break;
    case ChatAuthor::Streamer:
        line = QStringLiteral(
            "<div style='background-color: #e3f2fd; padding: 4px; margin: 2px 0; border-left: 3px "
            "solid #2196F3;'>[%1] <strong style='color: #1976D2;'>%2:</strong> <span style='color: "
            "#333333;'>%3</span></div>")
                   .arg(time, username.toHtmlEscaped(), message.toHtmlEscaped());
        break;
    case ChatAuthor::Viewer:
        line = QStringLiteral("<div style='margin: 2px 0; color: #222222;'>[%1] <strong style='color: "
                              "#333333;'>%2:</strong> <span style='color: #111111;'>%3</span></div>")
                   .arg(time, username.toHtmlEscaped(), message.toHtmlEscaped());
        break;
    }
    m_ui->chatDisplay->append(line);
    scrollChatToBottom();
}

void StreamViewer::clearChat()
{
    m_ui->chatDisplay->clear();
    appendChatMessage(QStringLiteral("System"),
        QStringLiteral("Welcome to the stream! Chat with other viewers here."), ChatAuthor::System);
}

void StreamViewer::scrollChatToBottom()
{
    QScrollBar* bar = m_ui->chatDisplay->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void StreamViewer::onChatTextChanged(const QString& text)
{
    // Text made only of spaces trims to nothing and leaves the button disabled.
    m_pendingMessage = text.trimmed();
    m_ui->sendButton->setEnabled(!m_pendingMessage.isEmpty());
}

void StreamViewer::onReturnPressed()
{
    sendChatMessage();
}

void StreamViewer::sendChatMessage()
{
    // Copied first, because clearing the input fires onChatTextChanged, which empties
    // m_pendingMessage.
    const QString message = m_pendingMessage;
    // The Return key gets here even while the button is disabled, so empty text has to be caught
    // again.
    if (message.isEmpty()) {
        qDebug() << "[StreamViewer] Message is empty, not sending";
        return;
    }
    m_ui->chatInput->clear();
    m_pendingMessage.clear();
    Q_EMIT chatMessageSent(m_streamerId, message);
}
