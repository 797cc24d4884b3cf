#pragma once

// The panel's decorated frame: a gold inner outline, the corner ornament in all
// four corners and two diamond marks, painted beneath the child widgets.

#include <QFrame>
#include <QPixmap>

namespace wvl {

class OrnateFrame : public QFrame {
    Q_OBJECT

public:
    explicit OrnateFrame(QWidget* parent = nullptr);

    // Edge of the corner ornament for a frame of this size.
    static int corner_size(QSize frame);

    const QPixmap& corner() const { return _corner; }
    // The ornament scaled for the last paint; empty until then.
    const QPixmap& scaled_corner() const { return _scaled_corner; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paint_corners(QPainter& painter, int w, int h);

    QPixmap _corner;
    QPixmap _scaled_corner;
};

}  // namespace wvl
