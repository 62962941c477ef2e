#pragma once

// The host's window as the UI library drives it at start-up.

#include <QColor>
#include <QCoroTask>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

namespace appcore::prepare {

struct WindowOptions {
  QSize size{375, 667};
  QSize minimumSize{375, 667};
  bool center = true;
  // The window manager frames the window; the area behind the pages is painted in this colour.
  QColor background{QStringLiteral("#F1F1F1")};
  QString title;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // Ends when the window can take options.
  virtual QCoro::Task<void> ensureInitialized() = 0;
  virtual void apply(const WindowOptions& options) = 0;
  virtual QCoro::Task<void> show() = 0;
  virtual QCoro::Task<void> focus() = 0;
};

// The host's QWidget window; `content` is the widget that shows the pages, sized to the options.
class WidgetWindowManager : public WindowManager {
 public:
  WidgetWindowManager(QWidget* window, QWidget* content);
  QCoro::Task<void> ensureInitialized() override;
  void apply(const WindowOptions& options) override;
  QCoro::Task<void> show() override;
  QCoro::Task<void> focus() override;

 private:
  QPointer<QWidget> window_, content_;
};

}  // namespace appcore::prepare
