/*
 * Paints a progress bar inside a sunken frame: a highlight-coloured box whose width is the clamped
 * percent's share of the inner width, followed by the "n %" text. setPercent stores the value and
 * schedules a repaint, and paintEvent redraws from m_percent and the current contents rect.
 * filledRight and textLeft report the same geometry from fillWidth.
 */
#include "app/progresspicture.h"

#include <QPainter>

ProgressPicture::ProgressPicture(QWidget *parent)
    : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoFillBackground(false);
}

void ProgressPicture::setPercent(int percent)
{
    // Out-of-range values are clamped, for example 150 becomes 100 and -5 becomes 0.
    m_percent = qBound(0, percent, 100);
    update();
}

int ProgressPicture::fillWidth() const
{
    // (inner width - 2) / 100 * percent, rounded: at 100 % the box reaches one pixel short of
    // the inner edge plus the extra column drawn at width + 1.
    const double step = double(contentsRect().width() - 2) / 100.0;
    // With an inner width of 202, the step is 2.0, so 50 % gives 100, filledRight 101 and textLeft
    // 103; 100 % gives 200, so the box ends at 201, the last inner column.
    return qRound(step * m_percent);
}

int ProgressPicture::filledRight() const
{
    return m_percent > 0 ? fillWidth() + 1 : -1;
}

int ProgressPicture::textLeft() const
{
    return m_percent > 0 ? fillWidth() + 3 : -1;
}

QSize ProgressPicture::sizeHint() const
{
    const int frame = 2 * frameWidth();
    return QSize(200 + frame, fontMetrics().height() + 2 + frame);
}

QSize ProgressPicture::minimumSizeHint() const
{
    const int frame = 2 * frameWidth();
    return QSize(60 + frame, fontMetrics().height() + 2 + frame);
}

void ProgressPicture::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);   // the sunken border
    const QRect inner = contentsRect();
    QPainter p(this);
    // The whole inner area is cleared first, so a lower percent leaves no trace of the previous
    // wider box.
    p.fillRect(inner, palette().color(QPalette::Window));
    if (m_percent <= 0)
        return;
    // Clipping keeps the box and text off the frame, and translating makes the drawing coordinates
    // match filledRight and textLeft.
    p.setClipRect(inner);
    p.translate(inner.topLeft());
    const int width = fillWidth();
    // Corners (0, 0) and (width + 1, inner height - 1), both inclusive.
    p.fillRect(QRect(QPoint(0, 0), QPoint(width + 1, inner.height() - 1)), palette().color(QPalette::Highlight));
    p.setPen(palette().color(QPalette::WindowText));
    // The text box reaches past the inner edge, so near 100 % the clip, not the rectangle, cuts
    // the text.
    p.drawText(QRect(width + 3, 0, inner.width() + fontMetrics().horizontalAdvance(QStringLiteral("100 %")), inner.height()),
               Qt::AlignLeft | Qt::AlignTop, QString::number(m_percent) + QStringLiteral(" %"));
}
