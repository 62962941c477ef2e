#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::apple_extension {

// The answer of a modal alert: the first button added gives 1000, the next 1001, and so on.
using ModalResponse = long;
inline constexpr ModalResponse kAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse kAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse kAlertThirdButtonReturn = 1002;
// The alert went away without a button (its window was closed, or it was never shown).
inline constexpr ModalResponse kModalResponseCancel = 0;

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

// What an alert shows; the caller fills it in before running it.
struct Alert {
  std::string messageText;
  std::string informativeText;
  AlertStyle alertStyle = AlertStyle::warning;
  std::vector<std::string> buttons;

  void addButton(std::string title) { buttons.push_back(std::move(title)); }
};

// Shows alerts modally. A backend implements runModal(); run() and alert() bring it to the main
// queue first.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;

  // Runs the alert modally on the calling thread, the main one, and returns the response of
  // the clicked button.
  virtual ModalResponse runModal(const Alert& alert) = 0;

  // On the main queue the alert runs at once; from any other thread it is posted to the main
  // queue and the caller waits, without a limit of its own, for the person to answer (an alert
  // the main queue drops unshown answers kModalResponseCancel).
  ModalResponse run(const Alert& alert);

  // A warning with the message and one button, the main bundle's text for "OK"; returns when it
  // was dismissed.
  void alert(std::string_view messageText);
};

// The system clipboard, plain text only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void clearContents() = 0;
  virtual void setString(std::string_view text) = 0;
  // The text on the clipboard; none when it holds no text.
  virtual std::optional<std::string> string() const = 0;
};

}  // namespace zyvra::apple_extension
