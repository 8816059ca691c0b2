#include "streaming/syntheticcamerasource.h"

#include <QImage>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>

SyntheticCameraSource::SyntheticCameraSource(QObject* parent, const QSize& size, int fps)
    : CameraSource(parent)
    , m_size(size)
{
    m_timer.setInterval(1000 / qBound(1, fps, 60));
    connect(&m_timer, &QTimer::timeout, this, &SyntheticCameraSource::deliverFrame);
}

void SyntheticCameraSource::start(QVideoSink* sink)
{
    m_sink = sink;
    m_timer.start();
}

void SyntheticCameraSource::stop()
{
    m_timer.stop();
}

bool SyntheticCameraSource::isActive() const
{
    return m_timer.isActive();
}

void SyntheticCameraSource::deliverFrame()
{
    if (!m_sink) {
        return;
    }
    ++m_frameNumber;
    QImage picture(m_size, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv(int((m_frameNumber * 7) % 360), 200, 220));
    QPainter painter(&picture);
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(qMax(8, m_size.height() / 6));
    painter.setFont(font);
    painter.drawText(picture.rect(), Qt::AlignCenter, QString::number(m_frameNumber));
    painter.end();

    QVideoFrame frame(QVideoFrameFormat(m_size, QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly)) {
        return;
    }
    const int lineBytes = qMin(frame.bytesPerLine(0), int(picture.bytesPerLine()));
    for (int y = 0; y < m_size.height(); ++y) {
        memcpy(frame.bits(0) + y * frame.bytesPerLine(0), picture.constScanLine(y), lineBytes);
    }
    frame.unmap();
    frame.setStartTime(m_frameNumber * m_timer.interval() * 1000);
    m_sink->setVideoFrame(frame);
}
