#pragma once

// What the support, log-viewer and About screens call outside themselves beyond the account
// screens' services (toasts, loading, routes, tr, browser): the ticket and report calls, the
// logs zip, the operation log, the build's version, the clipboard and the wall clock.
// standard() wires the UI library's own; tests pass recorders.

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page/login/account_services.hpp"

namespace appcore::page {

using Paths = std::vector<std::filesystem::path>;

struct SupportServices {
  std::function<ApiCall()> queryList;
  std::function<ApiCall(std::string text, std::string email, std::filesystem::path zip,
                        Paths images, std::int64_t zipConsume)>
      create;
  std::function<ApiCall(std::string content, std::int64_t orderId, Paths images)> reply;
  std::function<ApiCall(std::int64_t orderId)> queryDesc;
  std::function<ApiCall(std::int64_t orderId)> close;
  std::function<ApiCall(std::string email, std::string content, std::string logTag)> feedback;
  // Makes the zip under `name` itself, uploads and deletes it.
  std::function<ApiCall(std::string name)> reportLogs;
  std::function<QCoro::Task<std::filesystem::path>(std::string name)> getLogsZip;
  // The background report of a failed ticket; nobody waits for it.
  std::function<void(NetResponse answer)> reportTicketFailure;
  std::function<QCoro::Task<void>(std::string tag)> dismissTagged;
  std::function<void(QString content, std::function<void()> onConfirm)> showConfirm;

  std::function<std::vector<std::string>()> readOperationLogs;
  std::function<void()> clearOperationLogs;

  std::function<std::string()> versionName;
  // Raises when the build number is not a whole number.
  std::function<int()> versionCode;
  // The foreground update check; its own dialogs show the outcome.
  std::function<void()> checkVersion;
  std::function<void(QString text)> setClipboard;
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // The signed-in user's e-mail, empty without a user record.
  std::function<std::string()> userEmail;

  // Start-up settings: the support address and the HTTPS origin of the help pictures.
  std::string supportEmail;
  std::function<std::string()> downloadHost;
  int logTapCount = 30;

  static SupportServices standard();
  static SupportServices& shared();
};

}  // namespace appcore::page
