/*
 * Makes a CA and a server certificate with the openssl program, starts a Python server with them
 * as a child process and talks to it in JSON lines over its standard input and output. The
 * constructor returns once the server's first line has given the port. The control methods then go
 * through command(), which pairs one written line with one answer, so calls on one object must not
 * overlap. The destructor ends the server before it deletes the folder with its files.
 */
#include "backend_peer.hpp"

#include <unistd.h>

#include <QProcessEnvironment>
#include <QStringList>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "zyvra/builtin_aes.hpp"

#ifndef APPCORE_BACKEND_DIR
#error "APPCORE_BACKEND_DIR names the folder of server.py"
#endif

namespace appcore::testing {
namespace {

constexpr int kProgramWaitMs = 20'000;
constexpr int kLineWaitMs = 10'000;

// Runs a program to its end and throws unless it exits normally with code 0. The channels are
// merged so that the exception carries what the program wrote to standard error.
void run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(kProgramWaitMs)) {
    throw std::runtime_error(program.toStdString() + " did not start");
  }
  if (!process.waitForFinished(kProgramWaitMs)) {
    process.kill();
    // Gives the killed process a moment to be reaped before the QProcess is destroyed.
    process.waitForFinished(1000);
    throw std::runtime_error(program.toStdString() + " did not end in time");
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw std::runtime_error(program.toStdString() + " " + arguments.join(' ').toStdString() +
                             " failed: " + process.readAll().toStdString());
  }
}

QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// -nodes leaves the private key unencrypted; otherwise openssl would ask for a passphrase and the
// run would hang until its limit.
const QStringList kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// The process id separates test programs, the atomic counter the peers within one. Leftovers under
// a reused id are removed first.
std::filesystem::path uniqueFolder() {
  static std::atomic<int> counter{0};
  auto folder = std::filesystem::temp_directory_path() /
                ("zyvra-backend-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Output can arrive in pieces, so this waits until a whole line is buffered. The limit holds for
// each wait, not for the line as a whole. A line already buffered is returned even if the process
// has ended.
QByteArray readLine(QProcess& process) {
  while (!process.canReadLine()) {
    if (process.state() != QProcess::Running || !process.waitForReadyRead(kLineWaitMs)) {
      throw std::runtime_error("the stand-in back end did not answer: " +
                               process.readAllStandardError().toStdString());
    }
  }
  return process.readLine();
}

}  // namespace

std::filesystem::path BackendPeer::makeCa(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // req -x509 makes the key and the self-signed certificate in one step. CA:TRUE and keyCertSign
  // are what let a verifier accept it as an issuer.
  run("openssl",
      QStringList{"req", "-x509"} + kEcKey +
          QStringList{"-keyout", q(folder / "ca.key"), "-out", q(folder / "ca.pem"), "-days", "2",
                      "-subj", "/CN=Zyvra Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return folder / "ca.pem";
}

BackendPeer::BackendPeer(Options options) : folder_(uniqueFolder()) {
  caFile_ = makeCa(folder_);
  // Only a signing request at first; the CA signs it below, once the extension file is written.
  run("openssl", QStringList{"req"} + kEcKey +
                     QStringList{"-keyout", q(folder_ / "server.key"), "-out",
                                 q(folder_ / "server.csr"), "-subj", "/CN=127.0.0.1"});
  {
    std::ofstream ext(folder_ / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  run("openssl", {"x509", "-req", "-in", q(folder_ / "server.csr"), "-CA", q(caFile_), "-CAkey",
                  q(folder_ / "ca.key"), "-set_serial", "1", "-days", "2", "-out",
                  q(folder_ / "server.pem"), "-extfile", q(folder_ / "server.ext")});

  // -B: no bytecode files in the source folder.
  QStringList arguments = {"-B",       QString(APPCORE_BACKEND_DIR) + "/server.py",
                           "--cert",   q(folder_ / "server.pem"),
                           "--key",    q(folder_ / "server.key"),
                           "--tokens", q(tokensFile())};
  if (!options.accounts.empty()) arguments << "--accounts" << q(options.accounts);
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  // The build's key and IV, which may differ from the shipped defaults the server falls back to.
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("ZYVRA_BUILTIN_AES_KEY",
                     QString::fromUtf8(zyvra::kBuiltinAesKey.data(), zyvra::kBuiltinAesKey.size()));
  environment.insert("ZYVRA_BUILTIN_AES_IV",
                     QString::fromUtf8(zyvra::kBuiltinAesIv.data(), zyvra::kBuiltinAesIv.size()));
  // Must precede start(), since the child receives its environment when it is launched.
  process_->setProcessEnvironment(environment);
  process_->start("/usr/bin/python3", arguments);
  if (!process_->waitForStarted(kProgramWaitMs)) {
    throw std::runtime_error("the stand-in back end did not start");
  }
  // The server reports its port in its first line, so nothing can connect before this is read. A
  // line that is not JSON or lacks "port" throws.
  const auto ready = nlohmann::json::parse(readLine(*process_).toStdString());
  port_ = ready.at("port").get<int>();
  ready_ = ready;
}

BackendPeer::~BackendPeer() {
  if (process_) {
    process_->closeWriteChannel();  // the server ends when its input closes
    // Up to 5 s to end by itself, then it is killed. Only afterwards is the folder removed, as the
    // server was started on files inside it.
    if (!process_->waitForFinished(5000)) {
      process_->kill();
      process_->waitForFinished(1000);
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string BackendPeer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

nlohmann::json BackendPeer::command(const nlohmann::json& command) {
  // dump() without an indent escapes line breaks inside strings, so the added one is the only one
  // and marks the end of the command.
  const std::string line = command.dump() + "\n";
  process_->write(line.data(), static_cast<qint64>(line.size()));
  process_->waitForBytesWritten(kLineWaitMs);
  auto answer = nlohmann::json::parse(readLine(*process_).toStdString());
  // An answer without "ok" counts as refused.
  if (!answer.value("ok", false)) {
    throw std::runtime_error("the stand-in back end refused " + command.dump() + ": " +
                             answer.dump());
  }
  return answer;
}

void BackendPeer::script(const std::string& path, const nlohmann::json& answers,
                         const std::string& method) {
  command({{"op", "script"}, {"path", path}, {"method", method}, {"answers", answers}});
}

void BackendPeer::unscript() { command({{"op", "unscript"}}); }

nlohmann::json BackendPeer::records(const std::string& path) {
  nlohmann::json request = {{"op", "records"}};
  // Without a path the key is left out altogether, not sent as an empty text.
  if (!path.empty()) request["path"] = path;
  return command(request).at("records");
}

void BackendPeer::clearRecords() { command({{"op", "clear"}}); }

nlohmann::json BackendPeer::accounts() { return command({{"op", "accounts"}}).at("accounts"); }

}  // namespace appcore::testing
