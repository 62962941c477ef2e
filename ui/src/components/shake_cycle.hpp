#pragma once

// The rhythm of the unconnected connect picture: it swings for 2 s, rests 2 s, and so on, from
// the moment it is first shown until it goes.

#include <QObject>

#include "components/timing.hpp"

namespace appcore::components {

class ShakeCycle : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool swinging READ swinging NOTIFY swingingChanged)

 public:
  static constexpr Timing::Duration kPhase{2000};

  explicit ShakeCycle(QObject* parent = nullptr) : QObject(parent) {}
  ~ShakeCycle() override;

  // The view was shown; a second call changes nothing.
  Q_INVOKABLE void start();
  // The view went: the waiting steps end without touching anything.
  Q_INVOKABLE void stop();
  bool swinging() const { return swinging_; }

 signals:
  void swingingChanged();

 private:
  void flip();

  bool swinging_ = false;
  bool started_ = false;
  Timing::TimerId timer_ = 0;
};

}  // namespace appcore::components
