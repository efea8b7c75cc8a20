#pragma once
// The progress bar of the main window: a plain painted box that remembers what it last drew,
// so a repaint (after a resize or an expose) shows the same state again.

#include <QFrame>

class ProgressPicture : public QFrame {
    Q_OBJECT
public:
    explicit ProgressPicture(QWidget *parent = nullptr);

    // 0 clears the box; 1..100 fills that share of the inner width and writes "n %" after it.
    void setPercent(int percent);
    int percent() const { return m_percent; }
    // Right edge (inclusive, inner coordinates) of the filled box for the current size, -1 when empty.
    int filledRight() const;
    // Left edge of the percent text, inner coordinates; -1 when nothing is drawn.
    int textLeft() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int fillWidth() const;

    int m_percent = 0;
};
