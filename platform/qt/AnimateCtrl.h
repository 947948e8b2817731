#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <vector>

#include "platform/qt/Wnd.h"

// An animation control: plays a clip of equal frames, one after the other at the clip's rate.
// A clip is a picture resource holding its frames side by side, each as high as it is wide.
class CAnimateCtrl : public CWnd {
  public:
    CAnimateCtrl();
    ~CAnimateCtrl() override;
    CAnimateCtrl(const CAnimateCtrl&) = delete;
    CAnimateCtrl& operator=(const CAnimateCtrl&) = delete;

    // A child of parent at rect (pixels), with a sunken edge. Without centring, opening a clip
    // resizes the control to the clip's frame size.
    bool Create(QWidget* parent, const QRect& rect);
    // Opens the clip at resourcePath with the time of one frame; shows its first frame.
    bool Open(const char* resourcePath, int frameMicroseconds);
    // Plays frames from to to (-1: the last), repeat times (-1: without end).
    bool Play(int from, int to, int repeat);
    bool Stop();
    bool Seek(int frame);

    int FrameCount() const { return static_cast<int>(frames_.size()); }
    int CurrentFrame() const { return current_; }
    bool IsPlaying() const { return timer_.isActive(); }

  private:
    void ShowFrame(int frame);
    void Step();

    // Owned by the parent window, which may go first.
    QPointer<QLabel> label_;
    std::vector<QImage> frames_;
    QTimer timer_;
    int current_ = 0;
    int from_ = 0;
    int to_ = 0;
    int repeatsLeft_ = 0;
};
