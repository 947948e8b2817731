/*
 * Cuts a picture strip into square frames and shows them one at a time in a label, driven by a
 * timer. Open fills the frame list, Play sets the range and starts the timer, and each tick runs
 * Step, which moves on or begins another pass.
 */
#include "platform/qt/AnimateCtrl.h"

#include <QLabel>
#include <QPixmap>

CAnimateCtrl::CAnimateCtrl() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Step(); });
}

CAnimateCtrl::~CAnimateCtrl() {
    timer_.stop();
    // The QPointer is null once the parent has deleted the label, and deleting null does nothing.
    delete label_.data();
}

bool CAnimateCtrl::Create(QWidget* parent, const QRect& rect) {
    delete label_.data();
    label_ = new QLabel(parent);
    label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label_->setGeometry(rect);
    label_->raise();
    Attach(label_.data());
    return true;
}

bool CAnimateCtrl::Open(const char* resourcePath, int frameMicroseconds) {
    const QImage strip(QString::fromUtf8(resourcePath));
    if (strip.isNull() || strip.height() == 0 || strip.width() % strip.height() != 0) return false;
    Stop();
    frames_.clear();
    const int side = strip.height();
    for (int x = 0; x < strip.width(); x += side) frames_.push_back(strip.copy(x, 0, side, side));
    // Rounds to the nearest millisecond: 33400 microseconds give 33, 33500 give 34.
    timer_.setInterval((frameMicroseconds + 500) / 1000);
    if (label_) {
        const int edge = label_->frameWidth();
        label_->resize(side + 2 * edge, side + 2 * edge);
    }
    ShowFrame(0);
    return true;
}

bool CAnimateCtrl::Play(int from, int to, int repeat) {
    if (frames_.empty()) return false;
    const int last = FrameCount() - 1;
    from_ = std::clamp(from, 0, last);
    // The end never falls before the start: Play(4, 2, 1) shows frame 4 alone.
    to_ = to < 0 ? last : std::clamp(to, from_, last);
    repeatsLeft_ = repeat;
    ShowFrame(from_);
    timer_.start();
    return true;
}

bool CAnimateCtrl::Stop() {
    timer_.stop();
    return true;
}

bool CAnimateCtrl::Seek(int frame) {
    if (frame < 0 || frame >= FrameCount()) return false;
    ShowFrame(frame);
    return true;
}

void CAnimateCtrl::ShowFrame(int frame) {
    current_ = frame;
    if (label_ && frame < FrameCount())
        label_->setPixmap(QPixmap::fromImage(frames_[static_cast<size_t>(frame)]));
}

void CAnimateCtrl::Step() {
    if (current_ < to_) {
        ShowFrame(current_ + 1);
        return;
    }
    // A count of 1 drops to 0 after the first pass and stops on the last frame; -1 is never
    // counted down, so the clip loops.
    if (repeatsLeft_ > 0 && --repeatsLeft_ == 0) {
        timer_.stop();
        return;
    }
    ShowFrame(from_);
}
